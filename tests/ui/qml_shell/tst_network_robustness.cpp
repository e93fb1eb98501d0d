// The bridges over the real session against peers that do not answer, stop reading or speak
// IPv6. The GUI thread must never wait on the network: each case measures the longest time its
// event loop went without turning while the peer misbehaved.

#include "client_app/session.h"
#include "support/desk_fixture.h"
#include "support/event_loop_meter.h"
#include "support/fake_server.h"
#include "support/hanging_listener.h"
#include "support/video_sender.h"
#include "ui/qml_shell/client_canvas_bridge.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using sv::test::FakeServer;
using sv::test::HangingListener;
using sv::ui::ClientConnectionBridge;

namespace {

using sv::test::kWaitMs;

using sv::test::StallMeter;

bool run_until(const std::function<bool()> &done, int timeout_ms = kWaitMs,
               const std::function<void()> &start = {}) {
    return sv::test::run_until(done, timeout_ms, start);
}

} // namespace

class TstNetworkRobustness : public QObject {
    Q_OBJECT
private slots:
    void init();
    void connecting_to_a_silent_host_never_stalls_the_gui();
    void reconnecting_to_a_silent_host_never_stalls_the_gui();
    void a_server_that_stops_reading_never_stalls_the_gui();
    void ipv6_control_connection_gets_its_video();

private:
    std::unique_ptr<ClientConnectionBridge> make_bridge(int control_port, int retry_ms = 600000) {
        auto settings = sv::test::bridge_settings(control_port, _discovery_port);
        settings.reconnect_interval = std::chrono::milliseconds(retry_ms);
        return std::make_unique<ClientConnectionBridge>(settings, nullptr);
    }
    static void fill_login(ClientConnectionBridge &bridge) {
        bridge.setHost("127.0.0.1");
        bridge.setPassword("pw");
        bridge.setOperatorName("Ana");
    }
    int _discovery_port = 0;
};

void TstNetworkRobustness::init() {
    _discovery_port = sv::test::free_udp_port();
}

void TstNetworkRobustness::connecting_to_a_silent_host_never_stalls_the_gui() {
    HangingListener silent;
    QVERIFY(silent.ready());
    auto bridge = make_bridge(silent.port());
    fill_login(*bridge);
    StallMeter meter;
    run_until([] { return false; }, 50); // the meter is running
    meter.reset();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(run_until([&] { return bridge->statusText().startsWith("Connect failed: "); }, kWaitMs,
                      [&] { bridge->connectToSystem(); }));
    QCOMPARE(bridge->statusText(), QString("Connect failed: timed out"));
    QCOMPARE(bridge->errorText(), bridge->statusText());
    QVERIFY2(timer.elapsed() >= 1900, qPrintable(QString::number(timer.elapsed())));
    qInfo("longest GUI stall: %.1f ms", meter.longest_ms());
    QVERIFY2(meter.longest_ms() < sv::test::kMaxGuiStallMs,
             qPrintable(QString::number(meter.longest_ms())));
    QVERIFY(bridge->canConnect());
}

void TstNetworkRobustness::reconnecting_to_a_silent_host_never_stalls_the_gui() {
    auto server = std::make_unique<FakeServer>();
    const quint16 port = server->port();
    auto bridge = make_bridge(port, 300);
    fill_login(*bridge);
    bridge->connectToSystem();
    QVERIFY(run_until([&] { return bridge->statusText() == "Connected."; }));
    // The server goes away and a host that does not answer takes its address.
    server.reset();
    HangingListener silent(port);
    QVERIFY(silent.ready());
    QVERIFY(run_until([&] { return bridge->reconnecting(); }));
    QStringList statuses;
    QObject::connect(bridge.get(), &ClientConnectionBridge::statusChanged, bridge.get(),
                     [&] { statuses << bridge->statusText(); });
    // Two retries that each wait for the whole connect time-out.
    StallMeter meter;
    QVERIFY(run_until([&] { return statuses.count("Connect failed: timed out") >= 1; }));
    const int first = bridge->reconnect_attempts();
    meter.reset();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(run_until([&] { return bridge->reconnect_attempts() >= first + 2; }));
    qInfo("longest GUI stall: %.1f ms", meter.longest_ms());
    QVERIFY2(meter.longest_ms() < sv::test::kMaxGuiStallMs,
             qPrintable(QString::number(meter.longest_ms())));
    // The page saw what it always sees: each failure, then the next count; retries 300 ms plus
    // the attempt's 2 s apart.
    QVERIFY2(timer.elapsed() >= 2 * 2000, qPrintable(QString::number(timer.elapsed())));
    const QString retry = QString("Reconnecting\u2026 (%1/10)");
    QCOMPARE(statuses.mid(statuses.size() - 4),
             QStringList({"Connect failed: timed out", retry.arg(first + 1),
                          "Connect failed: timed out", retry.arg(first + 2)}));
    QVERIFY(bridge->reconnecting());
    bridge->disconnectFromSystem();
    QCOMPARE(bridge->statusText(), QString("Disconnected."));
}

void TstNetworkRobustness::a_server_that_stops_reading_never_stalls_the_gui() {
    FakeServer server;
    auto bridge = make_bridge(server.port());
    fill_login(*bridge);
    bridge->connectToSystem();
    QVERIFY(run_until([&] { return bridge->statusText() == "Connected."; }));
    server.set_stalled(true);
    // One 64 KiB line every other millisecond, as long as the connection stands: more than
    // the socket buffers hold, so the lines wait and the last of them times out.
    sv::RemoteClientSession *session = bridge->session();
    const QString line(64 * 1024, QChar('x'));
    int sent = 0;
    QTimer sender;
    QObject::connect(&sender, &QTimer::timeout, [&] {
        if (sent < 192 && session->is_connected()) {
            session->select_tracker(line);
            ++sent;
        }
    });
    QStringList statuses;
    QObject::connect(bridge.get(), &ClientConnectionBridge::statusChanged, bridge.get(),
                     [&] { statuses << bridge->statusText(); });
    StallMeter meter;
    run_until([] { return false; }, 50); // the meter is running
    meter.reset();
    QElapsedTimer timer;
    timer.start();
    sender.start(2);
    // Reported, then the loss is retried as usual (the two may come in separate turns).
    QVERIFY(run_until([&] { return statuses.size() >= 2; }));
    QCOMPARE(statuses, QStringList({"Send failed: write timed out", "Reconnecting\u2026 (1/10)"}));
    QVERIFY2(timer.elapsed() >= 1900, qPrintable(QString::number(timer.elapsed())));
    qInfo("longest GUI stall: %.1f ms", meter.longest_ms());
    QVERIFY2(meter.longest_ms() < sv::test::kMaxGuiStallMs,
             qPrintable(QString::number(meter.longest_ms())));
    sender.stop();
    server.set_stalled(false);
}

void TstNetworkRobustness::ipv6_control_connection_gets_its_video() {
    FakeServer::Options options;
    options.ipv6 = true;
    FakeServer server(options);
    if (!server.listening())
        QSKIP("no IPv6 loopback here");
    sv::RemoteClientSession session;
    QObject host;
    host.setProperty("operatorName", "Ann");
    auto *canvas = new sv::ui::ClientCanvasBridge(&session, &host);
    QVERIFY(session.connect_to_server("::1", server.port(), 2.0, QString(), "Ann"));
    QVERIFY(run_until([&] { return server.received_types().contains("video_subscribe"); }));
    QVERIFY(canvas->statusText() != "Video relay bind failed.");
    int port = 0;
    for (const auto &message : server.received_messages()) {
        if (message.value("type", "") == "video_subscribe")
            port = message.value("udp_port", 0);
    }
    QVERIFY(port > 0);
    // The server relays its video from the address the client reached it on.
    sv::test::VideoSender sender(static_cast<quint16>(port), "::1");
    QVERIFY(sender.is_open());
    QVERIFY(sender.send_frame_until(
        sv::test::VideoSender::make_jpeg(QSize(64, 36), Qt::darkCyan),
        [&] { return canvas->hasFrame(); }, kWaitMs));
    canvas->shutdown();
    session.disconnect();
}

QTEST_GUILESS_MAIN(TstNetworkRobustness)
#include "tst_network_robustness.moc"
