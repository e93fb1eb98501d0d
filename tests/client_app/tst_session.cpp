// RemoteClientSession against the fake server, with its real reader threads: the life of a
// connection, from the attempt to its end.

#include "core/thread_start.h"
#include "core/utf8.h"
#include "session_suite.h"
#include "support/event_loop_meter.h"
#include "support/hanging_listener.h"

#include <QElapsedTimer>

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <string>

using sv::test::FakeServer;

class TstSession : public sv::test::SessionSuite {
    Q_OBJECT
private slots:
    void init() { start_session(); }
    void cleanup() { end_session(); }

    void login_and_ack();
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
    void send_while_not_connected_is_silent();
    void server_closes_data();
    void server_closes();
    void disconnect_order_and_repeats();
    void stalled_server_write_is_bounded();
    void waiting_sends_are_bounded();
    void waiting_lines_keep_their_order();
    void reconnect_same_session();
    void late_signals_of_earlier_connection_dropped();
    void destroyed_while_connected();
};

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

void TstSession::send_while_not_connected_is_silent() {
    _session->send_tracker_move(0.5, 0.5);
    _session->select_tracker("A");
    _session->set_video_subscribe(1234);
    QCOMPARE(_log, QStringList());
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

QTEST_MAIN(TstSession)
#include "tst_session.moc"
