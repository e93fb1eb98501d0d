// The login page's bridge against a fake server and a broadcaster on loopback, and the story of
// a connection that the session log tells.

#include "client_app/session.h"
#include "core/display_text.h"
#include "core/json_read.h"
#include "core/logging.h"
#include "support/desk_fixture.h"
#include "support/fake_server.h"
#include "support/test_env.h"
#include "ui/qml_shell/choice_list_model.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using sv::test::FakeServer;
using sv::ui::ClientConnectionBridge;

namespace {

// The session log while it lives, on a clock of its own that the test moves (as the reconnect
// timer's two seconds would), so the budget of five lines a second never depends on the pace of
// the test.
class SessionLog {
public:
    SessionLog() {
        sv::log::set_clock([this] { return _now.load(); });
        sv::log::attach_file(_path, spdlog::level::info);
    }
    ~SessionLog() {
        sv::log::detach_all_sinks();
        sv::log::set_clock({});
    }
    SessionLog(const SessionLog &) = delete;
    SessionLog &operator=(const SessionLog &) = delete;

    void advance(std::chrono::milliseconds by) { _now = _now.load() + by; }

    // The whole file; the sinks are detached first.
    QByteArray text() {
        sv::log::detach_all_sinks();
        return sv::test::read_file(_path);
    }
    // The lines `logger` wrote, without their date and time.
    QStringList lines(const QString &logger) {
        QStringList out;
        for (const QByteArray &line : text().split('\n')) {
            const QString record = QString::fromUtf8(line.mid(20));
            if (record.contains(QStringLiteral(" [%1] ").arg(logger)))
                out << record;
        }
        return out;
    }
    // The session's lines, without the server's hello (read on the connection's thread, it
    // may be told before or after what the window does at the same time).
    QStringList session() {
        QStringList out = lines(QStringLiteral("client_app.session"));
        out.removeIf([](const QString &line) { return line.contains("Server HELLO received"); });
        return out;
    }
    QStringList bridge() { return lines(QStringLiteral("ui.qml_shell.client_connection_bridge")); }

private:
    QTemporaryDir _dir;
    std::filesystem::path _path = std::filesystem::path(_dir.path().toStdString()) / "session.log";
    // Read by every thread that logs.
    std::atomic<sv::SteadyTime> _now{sv::SteadyTime{}};
};

} // namespace

class TstConnectionBridge : public QObject {
    Q_OBJECT
private slots:
    void init();
    void initial_state();
    void field_setters_emit_only_on_change();
    void discovered_server_listed_picked_and_aged_out();
    void another_sender_naming_the_host_listed_apart();
    void server_name_shown_as_advertised_data();
    void server_name_shown_as_advertised();
    void steered_server_named_data();
    void steered_server_named();
    void connect_input_checks_data();
    void connect_input_checks();
    void connect_authenticates();
    void refused_connect_arms_no_retry();
    void terminal_errors_stop_retries_data();
    void terminal_errors_stop_retries();
    void version_mismatch_is_not_retried();
    void error_while_authenticated_changes_status_only();
    void lost_server_retried_until_limit();
    void unanswered_login_fails_the_attempt();
    void unanswered_login_counts_as_failed_retry();
    void server_back_reconnects();
    void operator_disconnect_is_not_retried();
    void disconnect_while_retry_pending();
    void shutdown_disconnects();
    void story_of_a_refused_login();
    void story_of_a_server_error_data();
    void story_of_a_server_error();
    void story_of_a_loss_and_its_retries_data();
    void story_of_a_loss_and_its_retries();

private:
    std::unique_ptr<ClientConnectionBridge> make_bridge(int control_port, double ttl_s = 3.0,
                                                        int login_timeout_ms = 10000) {
        auto settings = sv::test::bridge_settings(control_port, _discovery_port, ttl_s);
        settings.login_timeout = std::chrono::milliseconds(login_timeout_ms);
        return std::make_unique<ClientConnectionBridge>(settings, nullptr);
    }
    // A server that takes the connection and the login, and never answers.
    static FakeServer::Options silent_server() {
        FakeServer::Options options;
        options.send_hello = false;
        options.ack_hello = false;
        options.state_on_hello = false;
        return options;
    }
    void login(ClientConnectionBridge &bridge, const QString &password = "pw") {
        bridge.setHost("127.0.0.1");
        bridge.setPassword(password);
        bridge.setOperatorName("Ana");
        bridge.connectToSystem();
        wait_for_attempt(bridge);
    }
    // The session connects in the background; waits until the attempt has ended.
    static void wait_for_attempt(ClientConnectionBridge &bridge) {
        QTRY_VERIFY_WITH_TIMEOUT(!bridge.session()->is_connecting(), 10000);
    }
    int _discovery_port = 0;
};

void TstConnectionBridge::init() {
    _discovery_port = sv::test::free_udp_port();
}

void TstConnectionBridge::initial_state() {
    auto bridge = make_bridge(1);
    QSignalSpy systems(bridge.get(), &ClientConnectionBridge::discoveredSystemsChanged);
    QSignalSpy index(bridge.get(), &ClientConnectionBridge::selectedSystemIndexChanged);
    QCOMPARE(bridge->statusText(), QString("Ready."));
    QCOMPARE(bridge->errorText(), QString());
    QCOMPARE(bridge->appName(), QString("Sorvanelle Client"));
    QCOMPARE(bridge->selectedSystemIndex(), -1);
    QVERIFY(bridge->discoveredSystems().isEmpty());
    QVERIFY(!bridge->connected() && !bridge->authenticated() && !bridge->reconnecting());
    QVERIFY(bridge->canEditFields() && bridge->canConnect());
    QCOMPARE(systems.count(), 0); // the first scan waits for the event loop
    QTRY_COMPARE(systems.count(), 1);
    QCOMPARE(index.count(), 1);
}

void TstConnectionBridge::field_setters_emit_only_on_change() {
    auto bridge = make_bridge(1);
    QSignalSpy host(bridge.get(), &ClientConnectionBridge::hostChanged);
    bridge->setHost(" 10.0.0.7 ");
    bridge->setHost(" 10.0.0.7 ");
    QCOMPARE(bridge->host(), QString(" 10.0.0.7 ")); // stored as typed
    QCOMPARE(host.count(), 1);
    bridge->setHost(QString());
    QCOMPARE(host.count(), 2);
    QCOMPARE(bridge->host(), QString());
    bridge->setHost("");
    QCOMPARE(host.count(), 2);
}

void TstConnectionBridge::discovered_server_listed_picked_and_aged_out() {
    auto bridge = make_bridge(1, 1.0);
    auto broadcaster = sv::test::loopback_broadcaster(_discovery_port, "Main Stage");
    QTRY_COMPARE_WITH_TIMEOUT(bridge->discoveredSystems(),
                              QStringList{"Main Stage (127.0.0.1:43991)"}, 10000);
    QCOMPARE(bridge->selectedSystemIndex(), -1);
    // The page's list shows the same rows; scans that hear the same server touch none of them.
    sv::ui::ChoiceListModel *rows = bridge->discoveredSystemsModel();
    QCOMPARE(rows->labels(), bridge->discoveredSystems());
    QCOMPARE(rows->selected_row(), -1);
    QSignalSpy row_data(rows, &QAbstractItemModel::dataChanged);
    QSignalSpy row_inserts(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy row_removals(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy scans(bridge.get(), &ClientConnectionBridge::discoveredSystemsChanged);
    for (int i = 0; i < 3; ++i)
        bridge->scan_now();
    QVERIFY(scans.count() >= 3);
    QCOMPARE(bridge->discoveredSystems(), QStringList{"Main Stage (127.0.0.1:43991)"});
    QCOMPARE(row_data.count() + row_inserts.count() + row_removals.count(), 0);

    QSignalSpy index(bridge.get(), &ClientConnectionBridge::selectedSystemIndexChanged);
    QSignalSpy host(bridge.get(), &ClientConnectionBridge::hostChanged);
    bridge->selectDiscoveredSystem(0);
    QCOMPARE(bridge->host(), QString("127.0.0.1"));
    QCOMPARE(index.count(), 1);
    QCOMPARE(host.count(), 1);
    QCOMPARE(rows->selected_row(), 0);
    bridge->selectDiscoveredSystem(5); // outside the list: selection cleared, host kept
    QCOMPARE(bridge->selectedSystemIndex(), -1);
    QCOMPARE(rows->selected_row(), -1);
    QCOMPARE(bridge->host(), QString("127.0.0.1"));
    // The next scan selects the entry whose host the field holds.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->selectedSystemIndex(), 0, 5000);
    QCOMPARE(rows->selected_row(), 0);

    broadcaster->stop();
    QTRY_VERIFY_WITH_TIMEOUT(bridge->discoveredSystems().isEmpty(), 10000);
    QCOMPARE(bridge->selectedSystemIndex(), -1);
    QCOMPARE(rows->rowCount(), 0);
    QCOMPARE(rows->selected_row(), -1);
    QCOMPARE(bridge->host(), QString("127.0.0.1"));
}

// A stranger's adverts that name the server's own host, with the server's own name: both rows
// are listed, the operator's pick stays on the row picked through later scans, and the
// connection is named after that row.
void TstConnectionBridge::another_sender_naming_the_host_listed_apart() {
    int port = 0;
    {
        FakeServer gone;
        port = gone.port();
    }
    auto bridge = make_bridge(port);
    auto broadcaster = sv::test::loopback_broadcaster(_discovery_port, "RealServer");
    sv::remote::ServerAdvert stranger;
    stranger.host = "127.0.0.1";
    stranger.name = "RealServer";
    stranger.control_port = 4444;
    const QByteArray datagram = QByteArray::fromStdString(stranger.to_dict().dump());
    // A plain socket, not QUdpSocket: Qt's asks the system proxy settings on a thread of its
    // own, inside libraries ThreadSanitizer cannot see into.
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    QVERIFY(sender >= 0);
    const auto close_sender = qScopeGuard([sender] { ::close(sender); });
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
    QCOMPARE(::bind(sender, reinterpret_cast<const sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(_discovery_port));
    QTimer pace;
    connect(&pace, &QTimer::timeout, this, [&] {
        ::sendto(sender, datagram.constData(), static_cast<std::size_t>(datagram.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
    });
    pace.start(100);
    const QStringList both = {"RealServer (127.0.0.1:4444)", "RealServer (127.0.0.1:43991)"};
    QTRY_COMPARE_WITH_TIMEOUT(bridge->discoveredSystems(), both, 10000);

    bridge->selectDiscoveredSystem(1);
    QCOMPARE(bridge->host(), QString("127.0.0.1"));
    for (int i = 0; i < 3; ++i)
        bridge->scan_now();
    QCOMPARE(bridge->discoveredSystems(), both);
    QCOMPARE(bridge->selectedSystemIndex(), 1);
    sv::ui::ChoiceListModel *rows = bridge->discoveredSystemsModel();
    QCOMPARE(rows->selected_row(), 1);
    // The rows show the host apart from the name, and say that the names read alike.
    for (int row = 0; row < 2; ++row) {
        const QModelIndex at = rows->index(row);
        QCOMPARE(rows->data(at, sv::ui::ChoiceListModel::TitleRole).toString(), "RealServer");
        QVERIFY(rows->data(at, sv::ui::ChoiceListModel::DetailRole)
                    .toString()
                    .startsWith("127.0.0.1:"));
        QVERIFY(rows->data(at, sv::ui::ChoiceListModel::SameNameRole).toBool());
    }

    bridge->setOperatorName("Ana");
    bridge->connectToSystem();
    wait_for_attempt(*bridge);
    QCOMPARE(bridge->serverName(), both[1]);
}

void TstConnectionBridge::server_name_shown_as_advertised_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown");
    // Placeholders in a name are the server's text, not the display string's.
    QTest::addRow("placeholders") << QByteArray("Rig %1 booth %3") << "Rig %1 booth %3";
    // The shown form: one line without bidirectional controls, a name's length at most.
    QTest::addRow("bidirectional controls and a line break")
        << QByteArray("\xE2\x80\xAE"
                      "Main\nStage\xE2\x81\xA9")
        << "Main Stage";
    QTest::addRow("long name") << QByteArray(1500, 'x')
                               << QString(sv::kMaxShownName - 1, 'x') + QStringLiteral("\u2026");
}

void TstConnectionBridge::server_name_shown_as_advertised() {
    QFETCH(QByteArray, name);
    QFETCH(QString, shown);
    auto bridge = make_bridge(1);
    auto broadcaster = sv::test::loopback_broadcaster(_discovery_port, name.constData());
    QTRY_COMPARE_WITH_TIMEOUT(bridge->discoveredSystems(),
                              QStringList{shown + " (127.0.0.1:43991)"}, 10000);
    // Choosing it copies the advertised host.
    bridge->selectDiscoveredSystem(0);
    QCOMPARE(bridge->host(), QString("127.0.0.1"));
}

void TstConnectionBridge::steered_server_named_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("advertised"); // empty: no advert heard
    QTest::addColumn<QString>("shown");         // "%1" stands for the control port
    // Heard: as its row in the list reads, with the port it advertises.
    QTest::addRow("advertised") << " 127.0.0.1 " << QByteArray("Main Stage")
                                << "Main Stage (127.0.0.1:43991)";
    QTest::addRow("advertised, bounded")
        << "127.0.0.1" << QByteArray(1500, 'x')
        << QString(sv::kMaxShownName - 1, 'x') + "\u2026 (127.0.0.1:43991)";
    QTest::addRow("not heard") << "127.0.0.1" << QByteArray() << "127.0.0.1:%1";
    QTest::addRow("not heard, IPv6") << "::1" << QByteArray() << "[::1]:%1";
}

// The server a connection request goes to keeps the name it advertised (or its address);
// an unchanged name emits nothing.
void TstConnectionBridge::steered_server_named() {
    QFETCH(QString, host);
    QFETCH(QByteArray, advertised);
    QFETCH(QString, shown);
    int port = 0;
    {
        FakeServer gone;
        port = gone.port();
    }
    auto bridge = make_bridge(port);
    std::unique_ptr<sv::remote::LanDiscoveryBroadcaster> broadcaster;
    if (!advertised.isEmpty()) {
        broadcaster = sv::test::loopback_broadcaster(_discovery_port, advertised.constData());
        QTRY_COMPARE_WITH_TIMEOUT(bridge->discoveredSystems().size(), 1, 10000);
    }
    QCOMPARE(bridge->serverName(), QString());
    QSignalSpy named(bridge.get(), &ClientConnectionBridge::serverNameChanged);
    bridge->setHost(host);
    bridge->setOperatorName("Ana");
    bridge->connectToSystem();
    wait_for_attempt(*bridge);
    const QString expected = shown.contains("%1") ? shown.arg(port) : shown;
    QCOMPARE(bridge->serverName(), expected);
    if (!advertised.isEmpty())
        QCOMPARE(bridge->serverName(), bridge->discoveredSystems().value(0));
    QCOMPARE(named.count(), 1);
    bridge->connectToSystem(); // the same server again
    wait_for_attempt(*bridge);
    QCOMPARE(named.count(), 1);
}

void TstConnectionBridge::connect_input_checks_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("operator_name");
    QTest::addColumn<QString>("error");
    QTest::addRow("blank host") << "   "
                                << "Ana"
                                << "Enter a host IP or choose a discovered system.";
    QTest::addRow("blank operator") << "127.0.0.1"
                                    << " "
                                    << "Operator name is required.";
}

void TstConnectionBridge::connect_input_checks() {
    QFETCH(QString, host);
    QFETCH(QString, operator_name);
    QFETCH(QString, error);
    FakeServer server;
    auto bridge = make_bridge(server.port());
    bridge->setHost(host);
    bridge->setOperatorName(operator_name);
    bridge->connectToSystem();
    QCOMPARE(bridge->errorText(), error);
    QCOMPARE(bridge->statusText(), QString("Ready."));
    QTest::qWait(100);
    QCOMPARE(server.connection_count(), 0);
}

void TstConnectionBridge::connect_authenticates() {
    FakeServer server;
    auto bridge = make_bridge(server.port());
    QSignalSpy connected(bridge.get(), &ClientConnectionBridge::connectedChanged);
    bridge->setHost(" 127.0.0.1 ");
    bridge->setPassword(" secret ");
    bridge->setOperatorName(" Ana ");
    bridge->connectToSystem();
    // While the attempt runs, Connect and the fields wait for its outcome.
    QVERIFY(!bridge->canConnect() && !bridge->canEditFields());
    wait_for_attempt(*bridge);
    QVERIFY(bridge->connected());
    QVERIFY(!bridge->canConnect() && !bridge->canEditFields());
    QVERIFY(connected.count() >= 1);
    // The status follows the session's signal, which may trail its state.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    QCOMPARE(bridge->statusText(), QString("Connected."));
    QCOMPARE(bridge->errorText(), QString());
    const auto hello = server.received_messages().front();
    QCOMPARE(hello.value("password", ""), std::string(" secret ")); // never trimmed
    QCOMPARE(hello.value("operator_name", ""), std::string("Ana"));

    // Connecting again while connected leaves the status alone.
    bridge->connectToSystem();
    QCOMPARE(bridge->statusText(), QString("Connected."));
    QCOMPARE(server.connection_count(), 1);
}

void TstConnectionBridge::refused_connect_arms_no_retry() {
    int port = 0;
    {
        FakeServer gone;
        port = gone.port();
    }
    auto bridge = make_bridge(port);
    QSignalSpy connected(bridge.get(), &ClientConnectionBridge::connectedChanged);
    QSignalSpy shown_error(bridge.get(), &ClientConnectionBridge::shownErrorTextChanged);
    login(*bridge);
    QVERIFY(bridge->statusText().startsWith("Connect failed: "));
    QCOMPARE(bridge->errorText(), bridge->statusText());
    // A page shows the reason once: the error line does not repeat the status line.
    QCOMPARE(bridge->shownErrorText(), QString());
    QCOMPARE(shown_error.count() % 2, 0); // set with the error, cleared with the status
    QCOMPARE(connected.count(), 2);       // the attempt starting, then its outcome
    QVERIFY(bridge->canConnect());
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->reconnect_pending());
}

void TstConnectionBridge::terminal_errors_stop_retries_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("serverCloses");
    QTest::addRow("wrong password") << "auth_failed"
                                    << "Wrong password." << true;
    QTest::addRow("auth required") << "auth_required"
                                   << "Authentication required." << true;
    QTest::addRow("protocol")
        << "protocol_mismatch"
        << "Protocol version mismatch \u2014 update the client or the host system." << true;
    // A refused login ends on the client's side too; a later error of that connection does
    // not hide the reason.
    QTest::addRow("wrong password, server keeps the connection") << "auth_failed"
                                                                 << "Wrong password." << false;
    QTest::addRow("protocol, server keeps the connection")
        << "protocol_mismatch"
        << "Protocol version mismatch \u2014 update the client or the host system." << false;
}

void TstConnectionBridge::terminal_errors_stop_retries() {
    QFETCH(QString, code);
    QFETCH(QString, shown);
    QFETCH(bool, serverCloses);
    FakeServer::Options options;
    options.ack_hello = false;
    options.state_on_hello = false;
    FakeServer server(options);
    auto bridge = make_bridge(server.port());
    login(*bridge);
    // Everything the client sent is read, so closing sends no reset that could eat the error.
    QTRY_VERIFY_WITH_TIMEOUT(server.received_types().contains("list_trackers"), 10000);
    QCOMPARE(bridge->statusText(), QString("Connected. Authenticating..."));
    server.send_error(code, "server words");
    if (serverCloses)
        server.close_client();
    else
        server.send_error("auth_required", "Authentication required");
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Disconnected."), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!server.client_connected(), 10000);
    QCOMPARE(bridge->errorText(), shown);
    QCOMPARE(bridge->statusText(), QString("Disconnected."));
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->reconnect_pending());
    QVERIFY(bridge->canConnect());
}

void TstConnectionBridge::version_mismatch_is_not_retried() {
    FakeServer::Options options;
    options.app_version = "2.0.0";
    options.ack_hello = false;
    options.state_on_hello = false;
    FakeServer server(options);
    auto bridge = make_bridge(server.port());
    login(*bridge);
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Disconnected."), 10000);
    QVERIFY2(bridge->errorText().contains("1.1.0") && bridge->errorText().contains("2.0.0"),
             qPrintable(bridge->errorText()));
    QCOMPARE(bridge->statusText(), QString("Disconnected."));
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->reconnect_pending());
}

void TstConnectionBridge::error_while_authenticated_changes_status_only() {
    FakeServer server;
    auto bridge = make_bridge(server.port());
    login(*bridge);
    // The status follows the session's signal, which may trail its state.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    server.send_error("tracker_locked", "Tracker Alpha is locked by Bo");
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Tracker Alpha is locked by Bo"),
                              10000);
    QCOMPARE(bridge->errorText(), QString());
    QVERIFY(bridge->connected());
    // A terminal code after the login is shown; the connection stays until the operator ends
    // it, and then no retry follows.
    server.send_error("auth_required", "words");
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Authentication required."), 10000);
    QVERIFY(bridge->connected());
    server.close_client();
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Disconnected."), 10000);
    QVERIFY(!bridge->reconnecting());
}

void TstConnectionBridge::lost_server_retried_until_limit() {
    auto server = std::make_unique<FakeServer>();
    const QString at = QStringLiteral("127.0.0.1:%1").arg(server->port());
    auto bridge = make_bridge(server->port());
    login(*bridge);
    // The status follows the session's signal, which may trail its state.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    SessionLog log;
    QSignalSpy reconnecting(bridge.get(), &ClientConnectionBridge::reconnectingChanged);
    server.reset(); // the server goes away
    QTRY_VERIFY_WITH_TIMEOUT(bridge->reconnecting(), 10000);
    QCOMPARE(bridge->statusText(), QString("Reconnecting\u2026 (1/10)"));
    QVERIFY(bridge->reconnect_pending());
    QVERIFY(!bridge->canConnect());
    for (int attempt = 2; attempt <= 9; ++attempt) {
        log.advance(std::chrono::seconds(2));
        bridge->attempt_reconnect_now();
        wait_for_attempt(*bridge);
        QCOMPARE(bridge->statusText(), QString("Reconnecting\u2026 (%1/10)").arg(attempt));
        QVERIFY(bridge->reconnecting());
        QVERIFY(bridge->errorText().startsWith("Connect failed: "));
    }
    log.advance(std::chrono::seconds(2));
    bridge->attempt_reconnect_now(); // the ninth attempt fails: give up
    wait_for_attempt(*bridge);
    QCOMPARE(bridge->statusText(), QString("Could not reconnect."));
    // The log tells each attempt and its outcome, then that the client gave up.
    QStringList story;
    for (int attempt = 1; attempt <= 9; ++attempt)
        story << QStringLiteral("INFO     [ui.qml_shell.client_connection_bridge] Reconnect "
                                "attempt %1/10")
                     .arg(attempt)
              << QStringLiteral("WARNING  [ui.qml_shell.client_connection_bridge] Reconnect "
                                "attempt %1/10 failed")
                     .arg(attempt);
    story << "WARNING  [ui.qml_shell.client_connection_bridge] Could not reconnect to " + at +
                 " after 9 attempts";
    QCOMPARE(log.bridge(), story);
    QCOMPARE(log.session()
                 .filter("WARNING  [client_app.session] Could not connect to " + at + ": ")
                 .size(),
             9);
    // Now the two lines differ, and both are shown.
    QVERIFY(bridge->shownErrorText().startsWith("Connect failed: "));
    QCOMPARE(bridge->shownErrorText(), bridge->errorText());
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->reconnect_pending());
    QVERIFY(bridge->canConnect());
}

void TstConnectionBridge::unanswered_login_fails_the_attempt() {
    FakeServer server(silent_server());
    auto bridge = make_bridge(server.port(), 3.0, 200);
    QStringList statuses;
    connect(bridge.get(), &ClientConnectionBridge::statusChanged, this,
            [&] { statuses << bridge->statusText(); });
    login(*bridge);
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("The server did not answer the login."),
                              10000);
    QCOMPARE(statuses,
             QStringList({"Connected. Authenticating...", "The server did not answer the login."}));
    QCOMPARE(bridge->errorText(), bridge->statusText());
    QVERIFY(!bridge->connected());
    QTRY_VERIFY_WITH_TIMEOUT(!server.client_connected(), 10000);
    // A first connect that fails is not retried: the login page is usable again.
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->reconnect_pending());
    QVERIFY(bridge->canConnect());
    QCOMPARE(server.connection_count(), 1);
}

void TstConnectionBridge::unanswered_login_counts_as_failed_retry() {
    FakeServer server;
    auto bridge = make_bridge(server.port(), 3.0, 200);
    login(*bridge);
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    // The server comes back unable to answer a login, and drops the client.
    server.set_options(silent_server());
    server.close_client();
    QTRY_VERIFY_WITH_TIMEOUT(bridge->reconnecting(), 10000);
    QCOMPARE(bridge->statusText(), QString("Reconnecting\u2026 (1/10)"));
    for (int attempt = 2; attempt <= 9; ++attempt) {
        const int connections = server.connection_count();
        bridge->attempt_reconnect_now();
        wait_for_attempt(*bridge);
        QTRY_COMPARE_WITH_TIMEOUT(server.connection_count(), connections + 1, 10000);
        // The connection stands until the login goes unanswered; then the next retry waits.
        QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(),
                                  QString("Reconnecting\u2026 (%1/10)").arg(attempt), 10000);
        QVERIFY(bridge->reconnect_pending());
        QVERIFY(!bridge->connected());
        QCOMPARE(bridge->errorText(), QString("The server did not answer the login."));
    }
    bridge->attempt_reconnect_now(); // the ninth retry goes unanswered too: give up
    wait_for_attempt(*bridge);
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Could not reconnect."), 10000);
    QCOMPARE(bridge->errorText(), QString("The server did not answer the login."));
    QVERIFY(!bridge->connected());
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->reconnect_pending());
    QVERIFY(bridge->canConnect());
}

void TstConnectionBridge::server_back_reconnects() {
    FakeServer::Options options;
    auto server = std::make_unique<FakeServer>(options);
    const quint16 port = server->port();
    auto bridge = make_bridge(port);
    login(*bridge);
    // The status follows the session's signal, which may trail its state.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(bridge->reconnecting(), 10000);
    options.port = port;
    server = std::make_unique<FakeServer>(options);
    QVERIFY(server->listening());
    bridge->attempt_reconnect_now();
    wait_for_attempt(*bridge);
    QVERIFY(bridge->connected());
    QVERIFY(!bridge->reconnecting());
    // The status follows the session's signal, which may trail its state.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    QCOMPARE(bridge->statusText(), QString("Connected."));
    QCOMPARE(bridge->reconnect_attempts(), 0);
    const auto hello = server->received_messages().front();
    QCOMPARE(hello.value("password", ""), std::string("pw"));
}

void TstConnectionBridge::operator_disconnect_is_not_retried() {
    FakeServer server;
    auto bridge = make_bridge(server.port());
    login(*bridge);
    // The status follows the session's signal, which may trail its state.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    QSignalSpy authenticated(bridge.get(), &ClientConnectionBridge::authenticatedChanged);
    bridge->disconnectFromSystem();
    QCOMPARE(authenticated.count(), 1); // at once, from the session's own signals
    QVERIFY(!bridge->connected());
    QCOMPARE(bridge->statusText(), QString("Disconnected."));
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->reconnect_pending());
    bridge->attempt_reconnect_now();
    QVERIFY(!bridge->connected());
    QCOMPARE(server.connection_count(), 1);
}

void TstConnectionBridge::disconnect_while_retry_pending() {
    auto server = std::make_unique<FakeServer>();
    auto bridge = make_bridge(server->port());
    login(*bridge);
    // The status follows the session's signal, which may trail its state.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(bridge->reconnecting(), 10000);
    bridge->disconnectFromSystem();
    QCOMPARE(bridge->statusText(), QString("Disconnected."));
    QCOMPARE(bridge->errorText(), QString());
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->reconnect_pending());
    QVERIFY(bridge->canConnect());
}

void TstConnectionBridge::shutdown_disconnects() {
    FakeServer server;
    auto bridge = make_bridge(server.port());
    login(*bridge);
    // The status follows the session's signal, which may trail its state.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    bridge->shutdown();
    QVERIFY(!bridge->connected());
    QTRY_VERIFY_WITH_TIMEOUT(!server.client_connected(), 10000);
    bridge->shutdown(); // twice is harmless
}

void TstConnectionBridge::story_of_a_refused_login() {
    FakeServer::Options options;
    options.password = "right";
    FakeServer server(options);
    const QString at = QStringLiteral("127.0.0.1:%1").arg(server.port());
    auto bridge = make_bridge(server.port());
    SessionLog log;
    login(*bridge, "wr0ng-s3cret");
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Disconnected."), 10000);
    QCOMPARE(bridge->errorText(), QString("Wrong password."));
    // Whom the client connected to, what the server said, and that the refusal ends it. (The
    // server may answer the tracker request with an error of its own before the end.)
    const QStringList session = log.session();
    QCOMPARE(
        session.mid(0, 3),
        QStringList({"INFO     [client_app.session] Connecting to " + at + " as operator 'Ana'",
                     "INFO     [client_app.session] Connected to " + at,
                     "WARNING  [client_app.session] Server error, code 'auth_failed': "
                     "'Invalid password.'"}));
    QCOMPARE(log.bridge(), QStringList{"WARNING  [ui.qml_shell.client_connection_bridge] Login "
                                       "refused, not reconnecting: Wrong password."});
    QVERIFY(!log.text().contains("s3cret"));
}

void TstConnectionBridge::story_of_a_server_error_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged"); // after "Server error, code "
    // Nothing the server says can end the line, forge another or drive a terminal.
    QTest::addRow("control characters")
        << "tracker_locked"
        << QStringLiteral("Locked\n2026-01-01 00:00:00 CRITICAL [sorvanelle.crash] forged\r"
                          "\x1b[2J\t\u202egnp.exe")
        << QStringLiteral("'tracker_locked': 'Locked\\n2026-01-01 00:00:00 CRITICAL "
                          "[sorvanelle.crash] forged\\r\\x1b[2J\\t\\u202egnp.exe'");
    QTest::addRow("control characters in the code") << "locked\nCRITICAL"
                                                    << "words"
                                                    << "'locked\\nCRITICAL': 'words'";
    // Only the start of a long text, cut between whole characters.
    QTest::addRow("a very long text")
        << "internal_error" << QString(199, 'y') + QStringLiteral("\u00e9") + QString(99800, 'z')
        << QStringLiteral("'internal_error': '") + QString(199, 'y') +
               QStringLiteral("\u2026 [99802 more bytes]'");
}

void TstConnectionBridge::story_of_a_server_error() {
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, logged);
    FakeServer server;
    auto bridge = make_bridge(server.port());
    login(*bridge);
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    SessionLog log;
    server.send_error(code, message);
    QTRY_VERIFY_WITH_TIMEOUT(bridge->statusText() != QLatin1String("Connected."), 10000);
    QCOMPARE(log.session(),
             QStringList{"WARNING  [client_app.session] Server error, code " + logged});
    QCOMPARE(log.text().count('\n'), 1); // one line, however the text reads
}

void TstConnectionBridge::story_of_a_loss_and_its_retries_data() {
    QTest::addColumn<bool>("reset");  // the server resets the connection instead of closing it
    QTest::addColumn<QString>("why"); // how the log says the connection was lost
    QTest::addRow("the server closes") << false << "the server closed the connection";
    QTest::addRow("the connection is reset") << true << "Read failed: ";
}

void TstConnectionBridge::story_of_a_loss_and_its_retries() {
    QFETCH(bool, reset);
    QFETCH(QString, why);
    FakeServer::Options options;
    auto server = std::make_unique<FakeServer>(options);
    const quint16 port = server->port();
    const QString at = QStringLiteral("127.0.0.1:%1").arg(port);
    auto bridge = make_bridge(port);
    login(*bridge);
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    SessionLog log;
    if (reset)
        server->reset_client();
    else
        server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(bridge->reconnecting(), 10000);
    server.reset(); // the first retry finds no server
    log.advance(std::chrono::seconds(2));
    bridge->attempt_reconnect_now();
    wait_for_attempt(*bridge);
    options.port = port; // the second one finds it back
    server = std::make_unique<FakeServer>(options);
    QVERIFY(server->listening());
    log.advance(std::chrono::seconds(2));
    bridge->attempt_reconnect_now();
    wait_for_attempt(*bridge);
    QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), QString("Connected."), 10000);
    bridge->disconnectFromSystem();

    const QStringList session = log.session();
    QCOMPARE(session.size(), 6);
    QVERIFY2(session[0].startsWith("WARNING  [client_app.session] Connection to " + at +
                                   " lost: " + why),
             qPrintable(session[0]));
    QCOMPARE(session[1],
             "INFO     [client_app.session] Connecting to " + at + " as operator 'Ana'");
    QVERIFY2(
        session[2].startsWith("WARNING  [client_app.session] Could not connect to " + at + ": "),
        qPrintable(session[2]));
    QCOMPARE(session.mid(3), QStringList({"INFO     [client_app.session] Connecting to " + at +
                                              " as operator 'Ana'",
                                          "INFO     [client_app.session] Connected to " + at,
                                          "INFO     [client_app.session] Logged in to " + at}));
    const QString bridge_logger = QStringLiteral("[ui.qml_shell.client_connection_bridge] ");
    QCOMPARE(log.bridge(),
             QStringList({"INFO     " + bridge_logger + "Reconnect attempt 1/10",
                          "WARNING  " + bridge_logger + "Reconnect attempt 1/10 failed",
                          "INFO     " + bridge_logger + "Reconnect attempt 2/10",
                          "INFO     " + bridge_logger + "Reconnect attempt 2/10: connected",
                          "INFO     " + bridge_logger +
                              "Disconnect by the operator: connection to " + at + " closed"}));
}

QTEST_GUILESS_MAIN(TstConnectionBridge)
#include "tst_connection_bridge.moc"
