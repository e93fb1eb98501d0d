// RemoteClientSession against the fake server, with its real reader threads.

#include "client_app/session.h"
#include "core/logging.h"
#include "core/thread_start.h"
#include "core/utf8.h"
#include "support/event_loop_meter.h"
#include "support/fake_server.h"
#include "support/hanging_listener.h"
#include "support/log_capture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

using sv::RemoteClientSession;
using sv::remote::Json;
using sv::test::FakeServer;

namespace {

constexpr int kWaitMs = 10000;

// A loopback port with no listener behind it.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<const sockaddr *>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A server state of the tracker `tracker`: states of one tracker fold, states of two do not.
QByteArray state_line(int seq, int tracker) {
    return R"({"type":"server_state","seq":)" + QByteArray::number(seq) + R"(,"trackers":["t)" +
           QByteArray::number(tracker) + "\"]}\n";
}

QByteArray version_hello(const char *version) {
    return R"({"type":"hello","protocol_version":2,"app_version":")" + QByteArray(version) +
           "\"}\n";
}

FakeServer::Options quiet_server() {
    FakeServer::Options options;
    options.send_hello = false;
    options.state_on_hello = false;
    return options;
}

} // namespace

// Waits for the server's earlier lines to be dispatched; ends the test when that fails.
#define SYNC()                                                                                     \
    do {                                                                                           \
        sync();                                                                                    \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

class TstSession : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void login_and_ack();
    void hello_line_data();
    void hello_line();
    void blank_host_data();
    void blank_host();
    void connect_while_connected_sends_nothing();
    void connect_refused();
    void connect_to_silent_host_times_out();
    void refused_thread_fails_the_connect_data();
    void refused_thread_fails_the_connect();
    void connect_while_connecting_starts_nothing();
    void disconnect_abandons_attempt();
    void destroyed_while_connecting();
    void unresolvable_host_said_in_plain_words();
    void tracker_listing_and_selection();
    void lines_on_the_wire_data();
    void lines_on_the_wire();
    void send_while_not_connected_is_silent();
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
    void server_closes_data();
    void server_closes();
    void disconnect_order_and_repeats();
    void stalled_server_write_is_bounded();
    void waiting_sends_are_bounded();
    void waiting_lines_keep_their_order();
    void reconnect_same_session();
    void late_signals_of_earlier_connection_dropped();
    void destroyed_while_connected();
    void password_never_logged();

private:
    void make_server(const FakeServer::Options &options = FakeServer::Options());
    bool connect_session(const QString &password = QString(), const QString &op = QString());
    // Sends a tracker list that only this helper uses and waits until it arrives: every line
    // the server sent before it has been dispatched by then.
    void sync();
    QStringList log_after(qsizetype start) const { return _log.mid(start); }
    // Keeps this thread from handling events until the reader has handled a hello that
    // announces `version`, sent behind the lines under test: true when it did in time.
    bool reader_reaches(const QString &version) const {
        QElapsedTimer waited;
        waited.start();
        while (_session->server_app_version() != version && waited.elapsed() < kWaitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return _session->server_app_version() == version;
    }
    qsizetype finished_count() const {
        return std::count_if(_log.begin(), _log.end(),
                             [](const QString &entry) { return entry.startsWith("finished:"); });
    }

    std::unique_ptr<FakeServer> _server;
    std::unique_ptr<RemoteClientSession> _session;
    QStringList _log; // every signal of the session, as text, in delivery order
};

void TstSession::init() {
    _log.clear();
    _session = std::make_unique<RemoteClientSession>();
    RemoteClientSession *s = _session.get();
    connect(s, &RemoteClientSession::connected_changed, this,
            [this](bool on) { _log << QString("connected:%1").arg(on); });
    connect(s, &RemoteClientSession::authenticated_changed, this,
            [this](bool on) { _log << QString("authenticated:%1").arg(on); });
    connect(s, &RemoteClientSession::trackers_received, this,
            [this](const QStringList &names) { _log << "trackers:" + names.join(','); });
    connect(s, &RemoteClientSession::server_state_received, this, [this](const QVariantMap &state) {
        _log << "state:" + QStringList(state.keys()).join(',');
    });
    connect(s, &RemoteClientSession::error, this,
            [this](const QString &message, const QString &code) {
                _log << "error:" + message + "|" + code;
            });
    connect(s, &RemoteClientSession::connect_finished, this,
            [this](bool on) { _log << QString("finished:%1").arg(on); });
    make_server();
}

void TstSession::cleanup() {
    _session.reset();
    _server.reset();
}

void TstSession::make_server(const FakeServer::Options &options) {
    _server = std::make_unique<FakeServer>(options);
    QVERIFY(_server->listening());
}

bool TstSession::connect_session(const QString &password, const QString &op) {
    const qsizetype before = finished_count();
    if (!_session->connect_to_server("127.0.0.1", _server->port(), 2.0, password, op))
        return false;
    // The session connects in the background and says when it is done (a server may end the
    // connection at once, so the outcome counts, not the state afterwards).
    return QTest::qWaitFor([&] { return finished_count() > before; }, kWaitMs) &&
           _log.filter("finished:").last() == "finished:1";
}

void TstSession::sync() {
    // The server answers the login on its own thread; the marker must come after that answer.
    QTRY_VERIFY_WITH_TIMEOUT(_server->received_types().contains("list_trackers"), kWaitMs);
    _server->send_tracker_list({"__sync__"});
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("trackers:__sync__"), kWaitMs);
    _log.removeAll("trackers:__sync__");
}

void TstSession::login_and_ack() {
    QVERIFY(_session->connect_to_server("127.0.0.1", _server->port(), 2.0, "pw", "Ann"));
    // The call returns at once; the connection is announced later on this thread.
    QVERIFY(_session->is_connecting());
    QCOMPARE(_log, QStringList());
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("finished:1"), kWaitMs);
    // connected_changed(true) came before anything was written, the outcome after the login.
    QCOMPARE(_log.mid(0, 2), QStringList({"connected:1", "finished:1"}));
    QVERIFY(_session->is_connected());
    QVERIFY(!_session->is_connecting());
    QTRY_COMPARE_WITH_TIMEOUT(_server->received_types(), QStringList({"hello", "list_trackers"}),
                              kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("trackers:Alpha,Beta"), kWaitMs);
    QCOMPARE(_log, QStringList({"connected:1", "finished:1", "authenticated:1",
                                "state:remote_enabled,tracker_colors,tracker_locks,"
                                "tracker_positions,tracker_rises,trackers,type,zones",
                                "trackers:Alpha,Beta"}));
    QVERIFY(_session->is_authenticated());
    QCOMPARE(_session->server_protocol_version(), qint64(2));
    QCOMPARE(_session->server_app_version(), QString("1.1.0"));
    QCOMPARE(_session->peer_address(), QHostAddress("127.0.0.1"));
}

void TstSession::hello_line_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("line");
    const QByteArray head =
        R"({"type":"hello","role":"client","protocol_version":2,"app_version":"1.1.0")";
    QTest::addRow("no password, no operator") << ""
                                              << "" << head + "}\n";
    QTest::addRow("password kept untrimmed") << " pw "
                                             << ""
                                             << head + R"(,"password":" pw "})"
                                                       "\n";
    QTest::addRow("operator trimmed") << ""
                                      << "  Ann  "
                                      << head + R"(,"operator_name":"Ann"})"
                                                "\n";
    QTest::addRow("operator of blanks dropped") << "x"
                                                << "   "
                                                << head + R"(,"password":"x"})"
                                                          "\n";
}

void TstSession::hello_line() {
    QFETCH(QString, password);
    QFETCH(QString, op);
    QFETCH(QByteArray, line);
    QVERIFY(connect_session(password, op));
    QTRY_COMPARE_WITH_TIMEOUT(_server->received_lines().size(), 2, kWaitMs);
    QCOMPARE(_server->received_lines().at(0), line);
    QCOMPARE(_server->received_lines().at(1), QByteArray(R"({"type":"list_trackers"})"
                                                         "\n"));
}

void TstSession::blank_host_data() {
    QTest::addColumn<bool>("connected_first");
    QTest::addRow("idle") << false;
    QTest::addRow("while connected") << true;
}

void TstSession::blank_host() {
    QFETCH(bool, connected_first);
    if (connected_first) {
        QVERIFY(connect_session());
        SYNC();
    }
    const qsizetype start = _log.size();
    QVERIFY(!_session->connect_to_server("  \t "));
    QCOMPARE(log_after(start), QStringList({"error:Server host is required.|"}));
    QCOMPARE(_session->is_connected(), connected_first);
}

void TstSession::connect_while_connected_sends_nothing() {
    QVERIFY(connect_session());
    SYNC();
    const qsizetype lines = _server->received_lines().size();
    const qsizetype start = _log.size();
    QVERIFY(_session->connect_to_server("127.0.0.1", _server->port(), 2.0, "other", "Bob"));
    SYNC();
    QCOMPARE(log_after(start), QStringList());
    QCOMPARE(_server->received_lines().size(), lines);
    QCOMPARE(_server->connection_count(), 1);
}

void TstSession::connect_refused() {
    QVERIFY(_session->connect_to_server("127.0.0.1", closed_port()));
    QTRY_COMPARE_WITH_TIMEOUT(_log.size(), 2, kWaitMs);
    QCOMPARE(_log.at(0), QString("error:Connect failed: Connection refused|"));
    QCOMPARE(_log.at(1), QString("finished:0"));
    QVERIFY(!_session->is_connected());
    QVERIFY(!_session->is_connecting());
}

void TstSession::refused_thread_fails_the_connect_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("starts_before"); // threads that start before the refused one
    QTest::addColumn<bool>("accepted");     // what connect_to_server answers
    // The connection's thread: the attempt fails at once.
    QTest::addRow("connection thread") << "127.0.0.1" << 0 << false;
    // The name lookup's thread, started by the connection's thread for a name.
    QTest::addRow("name lookup thread") << "localhost" << 1 << true;
}

void TstSession::refused_thread_fails_the_connect() {
    // The system refuses a thread of the attempt: the attempt fails and says why; a later
    // attempt gets its threads.
    QFETCH(QString, host);
    QFETCH(int, starts_before);
    QFETCH(bool, accepted);
    sv::threads::fail_next_starts_for_testing(1, std::errc::resource_unavailable_try_again,
                                              starts_before);
    QCOMPARE(_session->connect_to_server(host, _server->port()), accepted);
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("finished:0"), kWaitMs);
    // Told as every other refused thread is told.
    QCOMPARE(_log, QStringList({"error:Connect failed: cannot start a thread (Resource "
                                "temporarily unavailable)|",
                                "finished:0"}));
    QVERIFY(!_session->is_connecting());
    QVERIFY(_session->connect_to_server("127.0.0.1", _server->port()));
    QTRY_VERIFY_WITH_TIMEOUT(_session->is_connected(), kWaitMs);
}

void TstSession::connect_to_silent_host_times_out() {
    sv::test::HangingListener silent;
    QVERIFY(silent.ready());
    QElapsedTimer timer;
    timer.start();
    sv::test::StallTimer call;
    QVERIFY(_session->connect_to_server("127.0.0.1", silent.port(), 0.5));
    // A call that waited for the host would take the whole half second.
    QVERIFY2(call.elapsed_ms() < 250, qPrintable(QString::number(call.elapsed_ms())));
    QVERIFY(_session->is_connecting());
    QVERIFY(!_session->is_connected());
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("finished:0"), kWaitMs);
    QVERIFY2(timer.elapsed() >= 450, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(_log, QStringList({"error:Connect failed: timed out|", "finished:0"}));
    QVERIFY(!_session->is_connecting());
}

void TstSession::connect_while_connecting_starts_nothing() {
    sv::test::HangingListener silent;
    QVERIFY(silent.ready());
    QVERIFY(_session->connect_to_server("127.0.0.1", silent.port(), 0.3));
    // The attempt under way is the one that counts, whatever the second call names.
    QVERIFY(_session->connect_to_server("127.0.0.1", _server->port(), 2.0));
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("finished:0"), kWaitMs);
    QTest::qWait(100);
    QCOMPARE(_log, QStringList({"error:Connect failed: timed out|", "finished:0"}));
    QCOMPARE(_server->connection_count(), 0);
}

void TstSession::disconnect_abandons_attempt() {
    sv::test::HangingListener silent;
    QVERIFY(silent.ready());
    QVERIFY(_session->connect_to_server("127.0.0.1", silent.port(), 0.5));
    sv::test::StallTimer call;
    _session->disconnect();
    // Neither the attempt's half second nor the reader's 0.4 s is waited out.
    QVERIFY2(call.elapsed_ms() < 200, qPrintable(QString::number(call.elapsed_ms())));
    QVERIFY(!_session->is_connecting());
    QTest::qWait(800); // past the abandoned attempt's time-out: nothing of it is told
    QCOMPARE(_log, QStringList());
    // The session connects again as usual.
    QVERIFY(connect_session());
    QCOMPARE(_log.mid(0, 2), QStringList({"connected:1", "finished:1"}));
}

void TstSession::destroyed_while_connecting() {
    sv::test::HangingListener silent;
    QVERIFY(silent.ready());
    QVERIFY(_session->connect_to_server("127.0.0.1", silent.port(), 0.3));
    _session.reset(); // the attempt's thread must not touch the freed session
    QTest::qWait(500);
    QCOMPARE(_log, QStringList());
}

void TstSession::unresolvable_host_said_in_plain_words() {
    // Not a valid host name: the resolver refuses it without asking the network.
    QVERIFY(_session->connect_to_server(" no such host ", 43991, 2.0));
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("finished:0"), kWaitMs);
    QCOMPARE(_log, QStringList({"error:Connect failed: cannot resolve the host name 'no such "
                                "host': " +
                                    QString(gai_strerror(EAI_NONAME)) + "|",
                                "finished:0"}));
}

void TstSession::tracker_listing_and_selection() {
    QVERIFY(connect_session());
    SYNC();
    _server->send_line(R"({"type":"tracker_list","trackers":[" A ","",null,"B",0,"A",7]})"
                       "\n");
    _server->send_line(R"({"type":"tracker_list"})"
                       "\n");
    _server->send_line(R"({"type":"tracker_list","trackers":"A,B"})"
                       "\n");
    const qsizetype start = _log.size();
    SYNC();
    QCOMPARE(log_after(start), QStringList({"trackers:A,B,A,7", "trackers:", "trackers:"}));

    _server->clear_received();
    _session->select_tracker("  Beta ");
    _session->select_tracker("");
    QTRY_COMPARE_WITH_TIMEOUT(_server->received_lines().size(), 2, kWaitMs);
    QCOMPARE(_server->received_lines(),
             QList<QByteArray>({R"({"type":"select_tracker","tracker":"Beta"})"
                                "\n",
                                R"({"type":"select_tracker","tracker":""})"
                                "\n"}));
}

void TstSession::lines_on_the_wire_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("line");
    QTest::addRow("move") << 0
                          << QByteArray(R"({"type":"tracker_move","nx":0.25,"ny":1.5})"
                                        "\n");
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
    QTest::addRow("unsubscribe, negative port, zone")
        << 4
        << QByteArray(R"({"type":"video_subscribe","enabled":false,"udp_port":0,"zone_id":"z1"})"
                      "\n");
    QTest::addRow("rise beyond 32 bits, whole")
        << 5
        << QByteArray(R"({"type":"tracker_rise","delta":-9223372036854775808})"
                      "\n");
}

void TstSession::lines_on_the_wire() {
    QFETCH(int, kind);
    QFETCH(QByteArray, line);
    QVERIFY(connect_session());
    SYNC();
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

void TstSession::send_while_not_connected_is_silent() {
    _session->send_tracker_move(0.5, 0.5);
    _session->select_tracker("A");
    _session->set_video_subscribe(1234);
    QCOMPARE(_log, QStringList());
}

void TstSession::dispatch_data() {
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QStringList>("expected");
    QTest::addRow("blank, invalid JSON and array lines skipped")
        << QByteArray("\n{nope\n[1,2]\n"
                      R"({"type":"tracker_list","trackers":["X"]})"
                      "\n")
        << QStringList({"trackers:X"});
    QTest::addRow("type with case and blanks")
        << QByteArray(R"({"type":" TRACKER_LIST ","trackers":["Y"]})"
                      "\n")
        << QStringList({"trackers:Y"});
    QTest::addRow("second hello ack ignored") << QByteArray(R"({"type":"ack","message":" Hello "})"
                                                            "\n")
                                              << QStringList();
    QTest::addRow("error without message or code") << QByteArray(R"({"type":"error"})"
                                                                 "\n")
                                                   << QStringList({"error:Remote host error|"});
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
    QTest::addRow("bad protocol_version skips the version check")
        << QByteArray(R"({"type":"hello","protocol_version":"abc","app_version":"9.9"})"
                      "\n")
        << QStringList();
    QTest::addRow("error with null message: the generic text")
        << QByteArray(R"({"type":"error","message":null,"code":"x"})"
                      "\n")
        << QStringList({"error:Remote host error|x"});
    QTest::addRow("values that are no text read as their JSON text")
        << QByteArray(R"({"type":"error","message":5,"code":true})"
                      "\n"
                      R"({"type":"tracker_list","trackers":[true,1.5,"A",false,null]})"
                      "\n")
        << QStringList({"error:5|true", "trackers:true,1.5,A"});
    QTest::addRow("invalid UTF-8 dropped")
        << QByteArray("{\"type\":\"tracker_list\",\"trackers\":[\"A\xff\xfe"
                      "B\"]}\n")
        << QStringList({"trackers:AB"});
}

void TstSession::dispatch() {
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

void TstSession::deep_nesting_is_an_undecodable_line_data() {
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("delivered");
    // The state object itself is one level; its zones array holds the rest.
    const int limit = int(sv::json::kMaxJsonDepth);
    QTest::addRow("at the limit") << limit - 1 << true;
    QTest::addRow("just past the limit") << limit << false;
    QTest::addRow("50 000 levels") << 50000 << false;
}

void TstSession::deep_nesting_is_an_undecodable_line() {
    QFETCH(int, depth);
    QFETCH(bool, delivered);
    QVERIFY(connect_session());
    SYNC();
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

void TstSession::non_finite_numbers_are_delivered() {
    // A server writes NaN and the infinities as bare words; the state and its trackers arrive.
    QVERIFY(connect_session());
    SYNC();
    QVariantMap state;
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
    QVERIFY(std::isnan(zone.value("rotation_deg").toDouble()));
    const QVariantMap rect = zone.value("canvas_rect").toMap();
    QCOMPARE(rect.value("w").toDouble(), std::numeric_limits<double>::infinity());
    QCOMPARE(rect.value("h").toDouble(), -std::numeric_limits<double>::infinity());
    QVERIFY(std::isnan(state.value("tracker_positions").toMap().value("A").toList()[1].toDouble()));
    QVERIFY(_session->is_connected());
}

void TstSession::every_state_delivered_in_order() {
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

void TstSession::reader_reads_on_while_states_fold() {
    make_server(quiet_server());
    QVERIFY(connect_session());
    SYNC();
    QList<int> states;
    connect(_session.get(), &RemoteClientSession::server_state_received, this,
            [&](const QVariantMap &state) { states << state.value("seq").toInt(); });
    const qsizetype start = _log.size();
    QByteArray burst;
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
    QCOMPARE(states, QList<int>({2000, 4000}));
}

void TstSession::unfoldable_states_pause_the_reader() {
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
    QCOMPARE(_session->server_app_version(), QString());

    // Sends still go out, and once this thread catches up every state arrives, in order.
    _session->select_tracker("Alpha");
    QTRY_VERIFY_WITH_TIMEOUT(_server->received_types().contains("select_tracker"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(_session->server_app_version(), QString("1.1.8"), kWaitMs);
    SYNC();
    QCOMPARE(states.size(), kStates);
    QVERIFY(std::is_sorted(states.begin(), states.end()));
    QCOMPARE(states.last(), kStates);

    // A reader that waits still ends at once with a disconnect.
    _server->send_line(burst);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sv::test::LogCapture capture("client_app.session");
    _session->disconnect();
    QCOMPARE(capture.count(spdlog::level::debug, "Reader thread still running"), 0);
}

void TstSession::peer_text_escaped_in_log() {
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
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(entries[0].text),
             QString("Server HELLO received, protocol_version=2 app_version=1.1.0\\n2026-01-01 "
                     "00:00:00 CRITICAL [sorvanelle.crash] forged\\x1b[2J\\x9b\\u202e"));
}

void TstSession::long_peer_text_shortened_in_log_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("prefix");
    QTest::addRow("app_version")
        << "app_version" << int(spdlog::level::info)
        << "Server HELLO received, protocol_version=2 app_version=1.1.0-vvv";
    QTest::addRow("protocol_version")
        << "protocol_version" << int(spdlog::level::err)
        << "_handle_message raised: protocol_version is not an integer: 'vvv";
}

void TstSession::long_peer_text_shortened_in_log() {
    QFETCH(QString, field);
    QFETCH(int, level);
    QFETCH(QString, prefix);
    QVERIFY(connect_session());
    SYNC();
    sv::test::LogCapture capture("client_app.session");
    sv::remote::Json hello = {{"type", "hello"}, {"protocol_version", 2}, {"app_version", "1.1.0"}};
    // A compatible version, so the session stays.
    const std::string head = field == QLatin1String("app_version") ? "1.1.0-" : "";
    hello[field.toStdString()] = head + std::string(1 << 20, 'v');
    _server->send_message(hello);
    SYNC();
    const auto entries = capture.entries();
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(int(entries[0].level), level);
    QVERIFY2(entries[0].text.size() < 1024, entries[0].text.substr(0, 200).c_str());
    QVERIFY(QString::fromStdString(entries[0].text).startsWith(prefix));
    QVERIFY(entries[0].text.find(" more bytes]") != std::string::npos);
}

void TstSession::server_error_codes_data() {
    QTest::addColumn<QString>("code");
    for (const char *code :
         {sv::remote::ErrorCode::AUTH_FAILED, sv::remote::ErrorCode::AUTH_REQUIRED,
          sv::remote::ErrorCode::TRACKER_LOCKED, sv::remote::ErrorCode::UNKNOWN_TRACKER,
          sv::remote::ErrorCode::PROTOCOL_MISMATCH, sv::remote::ErrorCode::VERSION_MISMATCH,
          sv::remote::ErrorCode::INTERNAL_ERROR}) {
        QTest::addRow("%s", code) << QString(code);
    }
}

void TstSession::server_error_codes() {
    QFETCH(QString, code);
    QVERIFY(connect_session());
    SYNC();
    const qsizetype start = _log.size();
    // The server reports and hangs up at once, as it does for a refused login.
    _server->send_error(code, "Refused: " + code);
    _server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("connected:0"), kWaitMs);
    QVERIFY2(log_after(start).size() == 3, qPrintable(log_after(start).join(" / ")));
    QCOMPARE(log_after(start), QStringList({"error:Refused: " + code + "|" + code,
                                            "authenticated:0", "connected:0"}));
}

void TstSession::version_check_data() {
    QTest::addColumn<QString>("server_version");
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

void TstSession::version_check() {
    QFETCH(QString, server_version);
    QFETCH(QString, newer);
    FakeServer::Options options;
    options.app_version = server_version;
    make_server(options);
    QVERIFY(connect_session());
    if (newer.isEmpty()) {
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
    QCOMPARE(_session->server_app_version(), server_version);
}

void TstSession::server_closes_data() {
    QTest::addColumn<bool>("reset");
    QTest::addRow("orderly close") << false;
    QTest::addRow("connection reset") << true;
}

void TstSession::server_closes() {
    QFETCH(bool, reset);
    QVERIFY(connect_session());
    SYNC();
    const qsizetype start = _log.size();
    reset ? _server->reset_client() : _server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("connected:0"), kWaitMs);
    QStringList seen = log_after(start);
    if (reset) {
        QVERIFY2(seen.value(0).startsWith("error:Read failed: "), qPrintable(seen.join(" / ")));
        QVERIFY(seen.value(0).endsWith("|"));
        seen.removeFirst();
    }
    QCOMPARE(seen, QStringList({"authenticated:0", "connected:0"}));
    QVERIFY(!_session->is_connected());
    QVERIFY(!_session->is_authenticated());
}

void TstSession::disconnect_order_and_repeats() {
    _session->disconnect();
    QCOMPARE(_log, QStringList());
    QVERIFY(connect_session());
    SYNC();
    const qsizetype start = _log.size();
    _session->disconnect();
    _session->disconnect();
    QCOMPARE(log_after(start), QStringList({"authenticated:0", "connected:0"}));
    QTRY_VERIFY_WITH_TIMEOUT(!_server->client_connected(), kWaitMs);
    QTest::qWait(50); // nothing late from the ended reader may follow
    QCOMPARE(log_after(start), QStringList({"authenticated:0", "connected:0"}));
}

void TstSession::stalled_server_write_is_bounded() {
    QVERIFY(connect_session());
    SYNC();
    _session->set_write_timeout(std::chrono::seconds(1));
    _server->set_stalled(true);
    // More than the socket buffers take, less than the session lets wait: part of it waits,
    // and no send waits for the server (a blocking send would take the whole second).
    const QString line(64 * 1024, QChar('x'));
    const qsizetype start = _log.size();
    QElapsedTimer timer;
    timer.start();
    double slowest = 0;
    for (int sends = 0; sends < 192 && _session->is_connected(); ++sends) {
        sv::test::StallTimer call;
        _session->select_tracker(line);
        slowest = std::max(slowest, call.elapsed_ms());
    }
    QVERIFY2(slowest < 500, qPrintable(QString::number(slowest)));
    // Reported once the oldest waiting line has waited for the time-out, then disconnected.
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("connected:0"), kWaitMs);
    QCOMPARE(log_after(start), QStringList({"error:Send failed: write timed out|",
                                            "authenticated:0", "connected:0"}));
    QVERIFY2(timer.elapsed() >= 1000, qPrintable(QString::number(timer.elapsed())));
    _server->set_stalled(false);
}

void TstSession::waiting_sends_are_bounded() {
    QVERIFY(connect_session());
    SYNC();
    // This test is about the bound, not time: a slow build must not reach the write time-out
    // (reported later, from the connection's thread) before it.
    _session->set_write_timeout(std::chrono::seconds(60));
    _server->set_stalled(true);
    // A server that takes nothing while the client sends much more than it could ever need to
    // wait: the send that goes past the bound fails at once, on the sending thread.
    const QString line(1024 * 1024, QChar('x'));
    const qsizetype start = _log.size();
    int sends = 0;
    while (_session->is_connected() && sends < 64) {
        _session->select_tracker(line);
        ++sends;
    }
    QVERIFY2(!_session->is_connected(), "the waiting lines were never bounded");
    QCOMPARE(log_after(start),
             QStringList({"error:Send failed: the server is not reading (too much waiting to be "
                          "sent)|",
                          "authenticated:0", "connected:0"}));
    _server->set_stalled(false);
}

void TstSession::waiting_lines_keep_their_order() {
    QVERIFY(connect_session());
    SYNC();
    _server->clear_received();
    _session->set_write_timeout(std::chrono::seconds(60)); // this test is about order, not time
    _server->set_stalled(true);
    // The first lines fill the socket buffers, the rest wait; all arrive in order once the
    // server reads again.
    const QString filler(256 * 1024, QChar('f'));
    QStringList sent;
    for (int i = 0; i < 40; ++i) {
        const QString name = QString::number(i) + filler;
        _session->select_tracker(name);
        sent << name;
    }
    _session->send_tracker_rise(3);
    QTest::qWait(100);
    _server->set_stalled(false);
    QTRY_COMPARE_WITH_TIMEOUT(_server->received_lines().size(), qsizetype(41), kWaitMs);
    const auto messages = _server->received_messages();
    QStringList received;
    for (std::size_t i = 0; i + 1 < messages.size(); ++i)
        received << sv::utf8::qstr(messages[i].value("tracker", ""));
    QVERIFY(received == sent);
    QCOMPARE(messages.back().value("type", ""), std::string("tracker_rise"));
    QVERIFY(_session->is_connected());
}

void TstSession::reconnect_same_session() {
    QVERIFY(connect_session());
    SYNC();
    _server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("connected:0"), kWaitMs);
    _log.clear();
    _server->clear_received();
    QVERIFY(connect_session());
    QTRY_VERIFY_WITH_TIMEOUT(_log.contains("trackers:Alpha,Beta"), kWaitMs);
    QCOMPARE(_log.mid(0, 3), QStringList({"connected:1", "finished:1", "authenticated:1"}));
    QCOMPARE(_server->connection_count(), 2);
    QCOMPARE(_server->received_types(), QStringList({"hello", "list_trackers"}));
}

void TstSession::late_signals_of_earlier_connection_dropped() {
    // The login is acknowledged only when the test says so, so that the first connection's
    // answers all wait in the queue however quick or slow each thread is.
    FakeServer::Options unacknowledged = quiet_server();
    unacknowledged.ack_hello = false;
    make_server(unacknowledged);
    QVERIFY(connect_session());
    SYNC();
    QCOMPARE(_log, QStringList({"connected:1", "finished:1", "trackers:Alpha,Beta"}));
    const qsizetype start = _log.size();
    // Lines the reader dispatches while the GUI thread handles no events: their signals wait
    // in the queue when the connection ends.
    _server->send_message({{"type", "ack"}, {"message", "hello"}});
    _server->send_tracker_list({"Stale"});
    _server->send_message({{"type", "hello"}, {"protocol_version", 2}, {"app_version", "1.1.7"}});
    QVERIFY(reader_reaches("1.1.7"));
    QVERIFY(_session->is_authenticated());
    _session->disconnect();
    _server->set_options(quiet_server());
    QVERIFY(connect_session());
    QTRY_VERIFY_WITH_TIMEOUT(log_after(start).contains("trackers:Alpha,Beta"), kWaitMs);
    SYNC();
    // The queued authentication and tracker list of the first connection never come out, not
    // even after its end has been told.
    QCOMPARE(log_after(start),
             QStringList({"authenticated:0", "connected:0", "connected:1", "finished:1",
                          "authenticated:1", "trackers:Alpha,Beta"}));
    // The new server's hello has not come (this server sends none): the old value stays.
    QCOMPARE(_session->server_app_version(), QString("1.1.7"));
}

void TstSession::destroyed_while_connected() {
    QVERIFY(connect_session());
    _server->send_tracker_list({"Late"});
    _session.reset(); // disconnects; a reader still running must not touch the freed session
    QTRY_VERIFY_WITH_TIMEOUT(!_server->client_connected(), kWaitMs);
    QCoreApplication::processEvents();
    QVERIFY(!_log.contains("trackers:Late") ||
            _log.indexOf("trackers:Late") < _log.indexOf("connected:0"));
}

void TstSession::password_never_logged() {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "session.log";
    sv::log::attach_file(path, spdlog::level::debug);
    const QString secret = "s3cr3t-Pa55";
    QVERIFY(connect_session(secret, "Ann"));
    SYNC();
    _server->send_line(R"({"type":"hello","protocol_version":"bad"})"
                       "\n"); // error log line
    _session->disconnect();
    connect_session("other-s3cr3t");
    _session->disconnect();
    sv::log::get("client_app.session")->flush();
    sv::log::detach_all_sinks();
    QFile file(QString::fromStdString(path.string()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.contains("Server HELLO received")); // the log was written
    QVERIFY(!text.contains("s3cr3t"));
}

QTEST_MAIN(TstSession)
#include "tst_session.moc"
