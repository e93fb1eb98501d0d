// RemoteClientSession against the fake server, with its real reader threads: the lines it
// writes and the server's lines it delivers, in order, and what its log says of them.

#include "core/json_read.h"
#include "core/logging.h"
#include "session_suite.h"
#include "support/log_capture.h"

#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

using sv::RemoteClientSession;
using sv::remote::Json;
using sv::test::FakeServer;

// Checks the session from both of its ends: the exact bytes that reach the fake server, and the
// entries that the session's signals leave in `_log`. A test usually connects, uses SYNC() to get
// the login out of the way, notes the size of `_log`, acts, and compares only what came after that
// point. Tests of the reader thread deliberately keep this thread from handling events, so that
// signals queue up, and use a hello's app_version as the mark of how far the reader has got. Tests
// of logging capture the entries of one named logger, or read a log file back, and must start
// capturing before the line is sent.
class TstSessionMessages : public sv::test::SessionSuite {
    Q_OBJECT
private slots:
    // Qt Test calls init() and cleanup() around every data row as well as every test function, so
    // no row sees the connection or the log entries of the row before it.
    void init() { start_session(); }
    void cleanup() { end_session(); }

    // Qt Test runs a slot whose name ends in _data only to fill the table of the slot without that
    // ending; the two names must stay in step.
    void hello_line_data();
    void hello_line();
    void tracker_listing_and_selection();
    void lines_on_the_wire_data();
    void lines_on_the_wire();
    void dispatch_data();
    void dispatch();
    void deep_nesting_is_an_undecodable_line_data();
    void deep_nesting_is_an_undecodable_line();
    void non_finite_numbers_are_delivered();
    void every_state_delivered_in_order();
    void reader_reads_on_while_states_fold();
    void unfoldable_states_pause_the_reader();
    void peer_text_escaped_in_log();
    void long_peer_text_shortened_in_log_data();
    void long_peer_text_shortened_in_log();
    void server_error_codes_data();
    void server_error_codes();
    void version_check_data();
    void version_check();
    void password_never_logged();
};

void TstSessionMessages::hello_line_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("line");
    // The closing brace is left off so that rows can append optional fields. Key order and the
    // lack of spaces are part of what is compared, since the test checks bytes and not parsed
    // JSON.
    const QByteArray head =
        R"({"type":"hello","role":"client","protocol_version":2,"app_version":"1.1.0")";
    QTest::addRow("no password, no operator") << ""
                                              << "" << head + "}\n";
    // Blanks in a password are part of it, so " pw " must arrive with both of them, while the
    // operator name in the next row loses its own.
    QTest::addRow("password kept untrimmed") << " pw "
                                             << ""
                                             << head + R"(,"password":" pw "})"
                                                       "\n";
    QTest::addRow("operator trimmed") << ""
                                      << "  Ann  "
                                      << head + R"(,"operator_name":"Ann"})"
                                                "\n";
    // Three blanks trim to an empty name, which is then left out like a name that was not given,
    // instead of being sent as "". The password beside it must still be there.
    QTest::addRow("operator of blanks dropped") << "x"
                                                << "   "
                                                << head + R"(,"password":"x"})"
                                                          "\n";
}

void TstSessionMessages::hello_line() {
    QFETCH(QString, password);
    QFETCH(QString, op);
    QFETCH(QByteArray, line);
    QVERIFY(connect_session(password, op));
    // Waiting for both lines first also keeps at(1) within range. The indexes then fix the order:
    // the hello goes out before the request for the list.
    QTRY_COMPARE_WITH_TIMEOUT(_server->received_lines().size(), 2, kWaitMs);
    QCOMPARE(_server->received_lines().at(0), line);
    QCOMPARE(_server->received_lines().at(1), QByteArray(R"({"type":"list_trackers"})"
                                                         "\n"));
}

void TstSessionMessages::tracker_listing_and_selection() {
    QVERIFY(connect_session());
    SYNC();
    // Names are trimmed, so " A " becomes A, and the number 7 becomes the text 7. The empty
    // string, null and 0 are dropped, but the second A stays: duplicates are not removed. Seven
    // entries thus give A,B,A,7.
    _server->send_line(R"({"type":"tracker_list","trackers":[" A ","",null,"B",0,"A",7]})"
                       "\n");
    // A list that is absent, or is a string instead of an array, is still announced, as an empty
    // list. The text "A,B" must not be split into names.
    _server->send_line(R"({"type":"tracker_list"})"
                       "\n");
    _server->send_line(R"({"type":"tracker_list","trackers":"A,B"})"
                       "\n");
    const qsizetype start = _log.size();
    SYNC();
    QCOMPARE(log_after(start), QStringList({"trackers:A,B,A,7", "trackers:", "trackers:"}));

    _server->clear_received();
    _session->select_tracker("  Beta ");
    // An empty name is a request like any other and must reach the server; it is not swallowed as
    // missing input.
    _session->select_tracker("");
    QTRY_COMPARE_WITH_TIMEOUT(_server->received_lines().size(), 2, kWaitMs);
    QCOMPARE(_server->received_lines(),
             QList<QByteArray>({R"({"type":"select_tracker","tracker":"Beta"})"
                                "\n",
                                R"({"type":"select_tracker","tracker":""})"
                                "\n"}));
}

void TstSessionMessages::lines_on_the_wire_data() {
    // The number picks the call in the switch of lines_on_the_wire(), so a row and its case must
    // be changed together. Kind 4 has no case of its own and lands in default, as would any new
    // number without a case.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("line");
    QTest::addRow("move") << 0
                          << QByteArray(R"({"type":"tracker_move","nx":0.25,"ny":1.5})"
                                        "\n");
    // Whole values must keep their fraction and zero its sign: written as integers, these two
    // would arrive as 1 and 0.
    QTest::addRow("move, whole numbers as floats")
        << 1
        << QByteArray(R"({"type":"tracker_move","nx":1.0,"ny":-0.0})"
                      "\n");
    QTest::addRow("rise") << 2
                          << QByteArray(R"({"type":"tracker_rise","delta":-3})"
                                        "\n");
    QTest::addRow("subscribe")
        << 3
        << QByteArray(R"({"type":"video_subscribe","enabled":true,"udp_port":50000})"
                      "\n");
    // Three arguments change on the way: port -5 is sent as 0, " z1 " is trimmed to z1, and
    // zone_id appears only because a zone was given; the row above has no such key.
    QTest::addRow("unsubscribe, negative port, zone")
        << 4
        << QByteArray(R"({"type":"video_subscribe","enabled":false,"udp_port":0,"zone_id":"z1"})"
                      "\n");
    // This is the smallest qint64. Its low 32 bits are all zero, so a delta narrowed to 32 bits
    // anywhere on the way would arrive as 0.
    QTest::addRow("rise beyond 32 bits, whole")
        << 5
        << QByteArray(R"({"type":"tracker_rise","delta":-9223372036854775808})"
                      "\n");
}

void TstSessionMessages::lines_on_the_wire() {
    QFETCH(int, kind);
    QFETCH(QByteArray, line);
    QVERIFY(connect_session());
    SYNC();
    // Drops the login's lines. The comparison below wants exactly one line, so an extra line sent
    // by the call would fail the test as well.
    _server->clear_received();
    switch (kind) {
    case 0:
        _session->send_tracker_move(0.25, 1.5);
        break;
    case 1:
        _session->send_tracker_move(1.0, -0.0);
        break;
    case 2:
        _session->send_tracker_rise(-3);
        break;
    case 3:
        _session->set_video_subscribe(50000);
        break;
    case 5:
        _session->send_tracker_rise(std::numeric_limits<qint64>::min());
        break;
    default:
        _session->set_video_subscribe(-5, false, " z1 ");
    }
    QTRY_COMPARE_WITH_TIMEOUT(_server->received_lines(), QList<QByteArray>({line}), kWaitMs);
}

void TstSessionMessages::dispatch_data() {
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QStringList>("expected");
    // The valid tracker list comes last on purpose: its arrival shows that the three lines before
    // it were skipped without ending the reading.
    QTest::addRow("blank, invalid JSON and array lines skipped")
        << QByteArray("\n{nope\n[1,2]\n"
                      R"({"type":"tracker_list","trackers":["X"]})"
                      "\n")
        << QStringList({"trackers:X"});
    QTest::addRow("type with case and blanks")
        << QByteArray(R"({"type":" TRACKER_LIST ","trackers":["Y"]})"
                      "\n")
        << QStringList({"trackers:Y"});
    // The session is already authenticated when this arrives, so although the text matches "hello"
    // apart from case and blanks, there must be no second authenticated:1.
    QTest::addRow("second hello ack ignored") << QByteArray(R"({"type":"ack","message":" Hello "})"
                                                            "\n")
                                              << QStringList();
    QTest::addRow("error without message or code") << QByteArray(R"({"type":"error"})"
                                                                 "\n")
                                                   << QStringList({"error:Remote host error|"});
    // An empty message is kept as it is, whereas a missing or null one is replaced by "Remote host
    // error". A null code is read as an empty code.
    QTest::addRow("error with empty message kept empty")
        << QByteArray(R"({"type":"error","message":"","code":null})"
                      "\n")
        << QStringList({"error:|"});
    QTest::addRow("error untrimmed")
        << QByteArray(R"({"type":"error","message":" Busy ","code":" x "})"
                      "\n")
        << QStringList({"error: Busy | x "});
    QTest::addRow("bare server_state emitted whole") << QByteArray(R"({"type":"server_state"})"
                                                                   "\n")
                                                     << QStringList({"state:type"});
    QTest::addRow("client message types and unknown types ignored")
        << QByteArray(R"({"type":"tracker_move","nx":1})"
                      "\n"
                      R"({"type":"nope"})"
                      "\n"
                      R"({"x":1})"
                      "\n")
        << QStringList();
    // Version 9.9 would fail the check against 1.1.0 and end the connection. As protocol_version
    // is no integer, the whole hello is ignored: dispatch() finds the session still connected and
    // the server's version still 1.1.0.
    QTest::addRow("bad protocol_version skips the version check")
        << QByteArray(R"({"type":"hello","protocol_version":"abc","app_version":"9.9"})"
                      "\n")
        << QStringList();
    QTest::addRow("error with null message: the generic text")
        << QByteArray(R"({"type":"error","message":null,"code":"x"})"
                      "\n")
        << QStringList({"error:Remote host error|x"});
    // The number 5 and true become the texts 5 and true. In a tracker list false and null are
    // dropped, so five entries leave three names.
    QTest::addRow("values that are no text read as their JSON text")
        << QByteArray(R"({"type":"error","message":5,"code":true})"
                      "\n"
                      R"({"type":"tracker_list","trackers":[true,1.5,"A",false,null]})"
                      "\n")
        << QStringList({"error:5|true", "trackers:true,1.5,A"});
    // The literal is split after \xfe because a hex escape takes every hex digit that follows it,
    // and the B would be read as part of the number.
    QTest::addRow("invalid UTF-8 dropped")
        << QByteArray("{\"type\":\"tracker_list\",\"trackers\":[\"A\xff\xfe"
                      "B\"]}\n")
        << QStringList({"trackers:AB"});
}

void TstSessionMessages::dispatch() {
    QFETCH(QByteArray, lines);
    QFETCH(QStringList, expected);
    QVERIFY(connect_session());
    SYNC();
    QVERIFY(_session->is_authenticated());
    const qsizetype start = _log.size();
    _server->send_line(lines);
    SYNC();
    QCOMPARE(log_after(start), expected);
    QVERIFY(_session->is_connected());
    QCOMPARE(_session->server_app_version(), QString("1.1.0"));
}

void TstSessionMessages::deep_nesting_is_an_undecodable_line_data() {
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("delivered");
    // The state object itself is one level; its zones array holds the rest.
    const int limit = int(sv::json::kMaxJsonDepth);
    // The depth counts only the brackets. With limit - 1 of them the enclosing object brings the
    // total to the limit, which is still decoded; one bracket more is refused.
    QTest::addRow("at the limit") << limit - 1 << true;
    QTest::addRow("just past the limit") << limit << false;
    QTest::addRow("50 000 levels") << 50000 << false;
}

void TstSessionMessages::deep_nesting_is_an_undecodable_line() {
    QFETCH(int, depth);
    QFETCH(bool, delivered);
    QVERIFY(connect_session());
    SYNC();
    // Must exist before the line is sent, because the entry is made while the reader handles it.
    sv::test::LogCapture capture("remote.protocol");
    const qsizetype start = _log.size();
    _server->send_line(R"({"type":"server_state","zones":)" + QByteArray(depth, '[') +
                       QByteArray(depth, ']') + "}\n");
    SYNC();
    QCOMPARE(log_after(start), delivered ? QStringList({"state:type,zones"}) : QStringList());
    QCOMPARE(capture.count(spdlog::level::debug, "Failed to decode JSON payload"),
             delivered ? 0 : 1);
    QVERIFY(_session->is_connected());
}

void TstSessionMessages::non_finite_numbers_are_delivered() {
    // A server writes NaN and the infinities as bare words; the state and its trackers arrive.
    QVERIFY(connect_session());
    SYNC();
    QVariantMap state;
    // `_log` holds only the keys of a state, so a test that needs the values has to listen to the
    // signal itself.
    connect(_session.get(), &RemoteClientSession::server_state_received, this,
            [&state](const QVariantMap &received) { state = received; });
    _server->send_line(R"({"type":"server_state","trackers":["A","B"],)"
                       R"("tracker_positions":{"A":[0.5,NaN]},)"
                       R"("zones":[{"id":"z","rotation_deg":NaN,)"
                       R"("canvas_rect":{"w":Infinity,"h":-Infinity}}]})"
                       "\n");
    QTRY_VERIFY(!state.isEmpty());
    QCOMPARE(state.value("trackers").toStringList(), QStringList({"A", "B"}));
    const QVariantMap zone = state.value("zones").toList().value(0).toMap();
    // NaN is not equal even to itself, so it is asked for with std::isnan, while the infinities
    // can be compared directly.
    QVERIFY(std::isnan(zone.value("rotation_deg").toDouble()));
    const QVariantMap rect = zone.value("canvas_rect").toMap();
    QCOMPARE(rect.value("w").toDouble(), std::numeric_limits<double>::infinity());
    QCOMPARE(rect.value("h").toDouble(), -std::numeric_limits<double>::infinity());
    QVERIFY(std::isnan(state.value("tracker_positions").toMap().value("A").toList()[1].toDouble()));
    QVERIFY(_session->is_connected());
}

void TstSessionMessages::every_state_delivered_in_order() {
    // This server sends no hello of its own, so the app version stays empty until the hello at the
    // end of the burst is read. It has to be in place before the session connects.
    make_server(quiet_server());
    QVERIFY(connect_session());
    SYNC();
    QList<int> states;
    connect(_session.get(), &RemoteClientSession::server_state_received, this,
            [&](const QVariantMap &state) { states << state.value("seq").toInt(); });
    const qsizetype start = _log.size();
    // A burst that the reader dispatches while this thread handles no events (fewer messages
    // than may wait for this thread).
    QByteArray burst;
    QStringList expected;
    for (int seq = 1; seq <= 40; ++seq) {
        burst += R"({"type":"server_state","seq":)" + QByteArray::number(seq) + "}\n";
        expected << "state:seq,type";
        // Messages of other kinds are put among the states, after 15 and after 30, so that a state
        // delivered too early or too late would change the order of the log.
        if (seq == 15) {
            burst += R"({"type":"tracker_list","trackers":["X"]})"
                     "\n";
            expected << "trackers:X";
        }
        if (seq == 30) {
            burst += R"({"type":"error","message":"busy","code":"c"})"
                     "\n";
            expected << "error:busy|c";
        }
    }
    burst += R"({"type":"hello","protocol_version":2,"app_version":"1.1.8"})"
             "\n";
    _server->send_line(burst);
    // A plain sleep instead of QTRY, which would handle events and let the states out one by one.
    // Lines are read in order, so once 1.1.8 shows, everything before it has been dispatched. The
    // loop gives up after about ten seconds.
    for (int i = 0; i < 1000 && _session->server_app_version() != "1.1.8"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QCOMPARE(_session->server_app_version(), QString("1.1.8"));
    SYNC();
    // Each state arrives where it came among the other messages.
    QCOMPARE(log_after(start), expected);
    QList<int> all;
    for (int seq = 1; seq <= 40; ++seq)
        all << seq;
    QCOMPARE(states, all);
}

void TstSessionMessages::reader_reads_on_while_states_fold() {
    make_server(quiet_server());
    QVERIFY(connect_session());
    SYNC();
    QList<int> states;
    connect(_session.get(), &RemoteClientSession::server_state_received, this,
            [&](const QVariantMap &state) { states << state.value("seq").toInt(); });
    const qsizetype start = _log.size();
    QByteArray burst;
    // The same second argument throughout gives all these states the same trackers, which is what
    // lets a newer one take the place of the one waiting. The next test passes seq instead to
    // prevent that.
    for (int seq = 1; seq <= 2000; ++seq)
        burst += state_line(seq, 0);
    burst += R"({"type":"error","message":"busy","code":"c"})"
             "\n";
    for (int seq = 2001; seq <= 4000; ++seq)
        burst += state_line(seq, 0);
    burst += R"({"type":"tracker_list","trackers":["end"]})"
             "\n" +
             version_hello("1.1.8");
    _server->send_line(burst);
    // This thread handles no events meanwhile, as a window that hangs: the reader still reads
    // every line, up to the hello behind them.
    QVERIFY(reader_reaches("1.1.8"));
    SYNC();
    // What waited is one state for each stretch of states, the last of it, and the error and
    // the tracker list come right after the states sent before them.
    QCOMPARE(log_after(start), QStringList({"state:seq,trackers,type", "error:busy|c",
                                            "state:seq,trackers,type", "trackers:end"}));
    // Of 4000 states two come out. The error between the stretches keeps 2001 and later from
    // replacing 2000, which was sent before it.
    QCOMPARE(states, QList<int>({2000, 4000}));
}

void TstSessionMessages::unfoldable_states_pause_the_reader() {
    make_server(quiet_server());
    QVERIFY(connect_session());
    SYNC();
    QList<int> states;
    connect(_session.get(), &RemoteClientSession::server_state_received, this,
            [&](const QVariantMap &state) { states << state.value("seq").toInt(); });
    // States of trackers that change from one to the next do not fold: far more than may wait,
    // then a hello the reader handles itself.
    constexpr int kStates = 3000;
    QByteArray burst;
    for (int seq = 1; seq <= kStates; ++seq)
        burst += state_line(seq, seq);
    burst += version_hello("1.1.8");
    _server->send_line(burst);
    // While this thread handles no events the reader stops before it gets to the hello.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Empty means the hello has not been read: the quiet server sent none at login, and the one in
    // the burst stands behind all 3000 states.
    QCOMPARE(_session->server_app_version(), QString());

    // Sends still go out, and once this thread catches up every state arrives, in order.
    _session->select_tracker("Alpha");
    // This wait handles events, so from here on the queue drains and the reader can go on to the
    // hello that the next line waits for.
    QTRY_VERIFY_WITH_TIMEOUT(_server->received_types().contains("select_tracker"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(_session->server_app_version(), QString("1.1.8"), kWaitMs);
    SYNC();
    // The count is compared first because a failed QCOMPARE leaves the function, so last() is
    // never called on an empty list.
    QCOMPARE(states.size(), kStates);
    QVERIFY(std::is_sorted(states.begin(), states.end()));
    QCOMPARE(states.last(), kStates);

    // A reader that waits still ends at once with a disconnect.
    _server->send_line(burst);
    // Gives the reader time to fill the queue again and come to a stop, so that disconnect() meets
    // it while it waits and not while it reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sv::test::LogCapture capture("client_app.session");
    _session->disconnect();
    QCOMPARE(capture.count(spdlog::level::debug, "Reader thread still running"), 0);
}

void TstSessionMessages::peer_text_escaped_in_log() {
    QVERIFY(connect_session());
    SYNC();
    sv::test::LogCapture capture("client_app.session");
    // A version that would end its log line and forge another, and drive a terminal.
    _server->send_message({{"type", "hello"},
                           {"protocol_version", 2},
                           {"app_version", "1.1.0\n2026-01-01 00:00:00 CRITICAL [sorvanelle.crash] "
                                           "forged\u001b[2J\u009b\u202e"}});
    SYNC();
    const auto entries = capture.entries();
    // One entry only: the line break inside the version must not have started a second one. In the
    // text below it shows as a backslash and an n, and the other control characters as their
    // codes.
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(entries[0].text),
             QString("Server HELLO received, protocol_version=2 app_version=1.1.0\\n2026-01-01 "
                     "00:00:00 CRITICAL [sorvanelle.crash] forged\\x1b[2J\\x9b\\u202e"));
}

void TstSessionMessages::long_peer_text_shortened_in_log_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("prefix");
    QTest::addRow("app_version")
        << "app_version" << int(spdlog::level::info)
        << "Server HELLO received, protocol_version=2 app_version=1.1.0-vvv";
    // Text in place of the integer makes the session ignore the hello and log an error that quotes
    // the value, so the shortening has to work inside the quotes too.
    QTest::addRow("protocol_version")
        << "protocol_version" << int(spdlog::level::err)
        << "Ignoring the server's hello: protocol_version is not an integer: 'vvv";
}

void TstSessionMessages::long_peer_text_shortened_in_log() {
    QFETCH(QString, field);
    QFETCH(int, level);
    QFETCH(QString, prefix);
    QVERIFY(connect_session());
    SYNC();
    sv::test::LogCapture capture("client_app.session");
    sv::remote::Json hello = {{"type", "hello"}, {"protocol_version", 2}, {"app_version", "1.1.0"}};
    // A compatible version, so the session stays.
    const std::string head = field == QLatin1String("app_version") ? "1.1.0-" : "";
    // About a million bytes go into the field under test. The entry must stay below 1024 and say
    // how much was left out.
    hello[field.toStdString()] = head + std::string(1 << 20, 'v');
    _server->send_message(hello);
    SYNC();
    const auto entries = capture.entries();
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(int(entries[0].level), level);
    // The failure message is cut to 200 characters as well, or a failing run would print the whole
    // megabyte.
    QVERIFY2(entries[0].text.size() < 1024, entries[0].text.substr(0, 200).c_str());
    QVERIFY(QString::fromStdString(entries[0].text).startsWith(prefix));
    QVERIFY(entries[0].text.find(" more bytes]") != std::string::npos);
}

void TstSessionMessages::server_error_codes_data() {
    QTest::addColumn<QString>("code");
    for (const char *code :
         {sv::remote::ErrorCode::AUTH_FAILED, sv::remote::ErrorCode::AUTH_REQUIRED,
          sv::remote::ErrorCode::TRACKER_LOCKED, sv::remote::ErrorCode::UNKNOWN_TRACKER,
          sv::remote::ErrorCode::PROTOCOL_MISMATCH, sv::remote::ErrorCode::VERSION_MISMATCH,
          sv::remote::ErrorCode::INTERNAL_ERROR}) {
        QTest::addRow("%s", code) << QString(code);
    }
}

void TstSessionMessages::server_error_codes() {
    QFETCH(QString, code);
    QVERIFY(connect_session());
    SYNC();
    const qsizetype start = _log.size();
    // The server reports and hangs up at once, as it does for a refused login.
    _server->send_error(code, "Refused: " + code);
    _server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("connected:0"), kWaitMs);
    // Three entries and no more: the hang-up right after the error must neither swallow it nor add
    // a read error of its own. The joined log shows what came instead.
    QVERIFY2(log_after(start).size() == 3, qPrintable(log_after(start).join(" / ")));
    QCOMPARE(log_after(start), QStringList({"error:Refused: " + code + "|" + code,
                                            "authenticated:0", "connected:0"}));
}

void TstSessionMessages::version_check_data() {
    QTest::addColumn<QString>("server_version");
    // Empty if the two versions may work together, otherwise the version the message tells the
    // user to update to. That is the higher of the two: 1.2.0 if the server has it, but the
    // client's 1.1.0 against a server with 1.0.5.
    QTest::addColumn<QString>("newer");
    QTest::addRow("same minor, newer patch") << "1.1.9"
                                             << "";
    QTest::addRow("empty version passes") << ""
                                          << "";
    QTest::addRow("newer minor") << "1.2.0"
                                 << "1.2.0";
    QTest::addRow("older minor") << "1.0.5"
                                 << "1.1.0";
}

void TstSessionMessages::version_check() {
    QFETCH(QString, server_version);
    QFETCH(QString, newer);
    FakeServer::Options options;
    options.app_version = server_version;
    make_server(options);
    QVERIFY(connect_session());
    if (newer.isEmpty()) {
        // The tracker list is the last thing the login brings, so the authentication and the
        // version are settled once it is there.
        QTRY_VERIFY_WITH_TIMEOUT(_log.contains("trackers:Alpha,Beta"), kWaitMs);
        QVERIFY(_session->is_authenticated());
        QCOMPARE(_session->server_app_version(), server_version);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("connected:0"), kWaitMs);
    const QString text = QString("Version mismatch: the two ends run 1.1.0 and %1. Remote sessions "
                                 "require the same major.minor version \u2014 update the older app "
                                 "to %2.")
                             .arg(server_version, newer);
    // The server's hello comes before its ack: the session was never authenticated.
    QCOMPARE(_log, QStringList({"connected:1", "finished:1", "error:" + text + "|version_mismatch",
                                "connected:0"}));
    QVERIFY(!_session->is_connected());
    // The version is kept even though it was the reason to disconnect, and can still be asked for
    // after the connection has ended.
    QCOMPARE(_session->server_app_version(), server_version);
}

void TstSessionMessages::password_never_logged() {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "session.log";
    sv::log::attach_file(path, spdlog::level::debug);
    const QString secret = "s3cr3t-Pa55";
    QVERIFY(connect_session(secret, "Ann"));
    SYNC();
    _server->send_line(R"({"type":"hello","protocol_version":"bad"})"
                       "\n"); // error log line
    _session->disconnect();
    // The second password contains the same s3cr3t as the first, so the one search at the end
    // covers both connections.
    connect_session("other-s3cr3t");
    _session->disconnect();
    // What is still buffered must be in the file before it is read, and the sinks are detached so
    // that nothing writes to it any more.
    sv::log::get("client_app.session")->flush();
    sv::log::detach_all_sinks();
    QFile file(QString::fromStdString(path.string()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // Without this check an empty log would pass the next one and prove nothing.
    QVERIFY(text.contains("Server HELLO received")); // the log was written
    QVERIFY(!text.contains("s3cr3t"));
}

QTEST_MAIN(TstSessionMessages)
#include "tst_session_messages.moc"
