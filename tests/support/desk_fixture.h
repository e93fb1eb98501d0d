#pragma once
// The client as the workspace and window suites run it: a fake server on loopback, discovery
// on a loopback port of the suite's own, retries that only the tests fire, and the helpers that
// read and work the client window. Also the connection bridge's settings for the suites that
// drive a bridge alone, and a broadcaster that advertises on the loopback discovery port.
// Header-only; its users link sv_ui.

#include "remote/discovery.h"
#include "remote/server_advert.h"
#include "support/fake_server.h"
#include "support/test_env.h"
#include "support/window_helpers.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>

namespace sv::test {

// The retry interval of the suites: never reached within a test, which fires each retry itself.
inline constexpr int kRetryNeverMs = 600000;

// Builds a scanner that hears adverts on 127.0.0.1:`discovery_port` and keeps them `ttl_s`.
inline std::function<std::unique_ptr<remote::LanDiscoveryScanner>()>
loopback_scanner(int discovery_port, double ttl_s = 3.0) {
    return [discovery_port, ttl_s] {
        remote::ScannerOptions options;
        options.bind_address = "127.0.0.1";
        options.port = discovery_port;
        return std::make_unique<remote::LanDiscoveryScanner>(ttl_s, options);
    };
}

inline ui::ClientConnectionBridge::Settings bridge_settings(int control_port, int discovery_port,
                                                            double ttl_s = 3.0) {
    ui::ClientConnectionBridge::Settings settings;
    settings.control_port = control_port;
    settings.reconnect_interval = std::chrono::milliseconds(kRetryNeverMs);
    settings.make_scanner = loopback_scanner(discovery_port, ttl_s);
    return settings;
}

// Advertises a server at 127.0.0.1 to the scanner's loopback port, several times a second.
inline std::unique_ptr<remote::LanDiscoveryBroadcaster> loopback_broadcaster(int discovery_port,
                                                                             const char *name) {
    remote::ServerAdvert advert;
    advert.host = "127.0.0.1";
    advert.name = name;
    advert.control_port = 43991;
    remote::BroadcasterOptions options;
    options.port = discovery_port;
    options.broadcast = false;
    auto broadcaster = std::make_unique<remote::LanDiscoveryBroadcaster>(advert, 0.1, "127.0.0.1",
                                                                         "127.0.0.1", options);
    broadcaster->start();
    return broadcaster;
}

// The whole client (workspace, bridges and, once loaded, its window) against a fake server.
class Desk {
public:
    // `settings` as the suite wants them, but for the control port (the fake server's), the
    // discovery (loopback) and the retries (fired by the tests).
    explicit Desk(const FakeServer::Options &options = {},
                  ui::ClientWorkspace::Settings settings = {})
        : server(std::make_unique<FakeServer>(options))
        , discovery_port(free_udp_port()) {
        settings.control_port = server->port();
        settings.reconnect_interval = std::chrono::milliseconds(kRetryNeverMs);
        settings.make_scanner = loopback_scanner(discovery_port);
        workspace = std::make_unique<ui::ClientWorkspace>(
            qobject_cast<QGuiApplication *>(QCoreApplication::instance()), settings);
    }
    Desk(const Desk &) = delete;
    Desk &operator=(const Desk &) = delete;
    virtual ~Desk() { workspace->shutdown(); }

    // Loads the client window, as the start-up does; false when it did not load.
    bool load() {
        workspace->build_engine();
        window = qobject_cast<QQuickWindow *>(workspace->window());
        return window != nullptr;
    }

    QQuickItem *item(const QString &name) const { return find_item(window, name); }
    QString text(const QString &name) const { return shown_text(window, name); }
    QString page() const { return workspace->bridge()->currentPage(); }
    bool shown(const QString &name) const {
        QQuickItem *found = item(name);
        return found != nullptr && found->isVisible();
    }
    bool enabled(const QString &name) const {
        QQuickItem *found = item(name);
        return found != nullptr && found->isEnabled();
    }
    ui::ClientConnectionBridge *connection() const { return workspace->connection_bridge(); }
    ui::ClientCanvasBridge *canvas() const { return workspace->canvas_bridge(); }

    void click(const QString &name) {
        QQuickItem *target = item(name);
        QVERIFY2(target != nullptr, qPrintable(name));
        sv::test::click(window, target);
    }

    // Fills in the login page and presses Connect.
    void log_in(const QString &password = QString()) {
        type_into(window, item(QStringLiteral("hostField")), QStringLiteral("127.0.0.1"));
        type_into(window, item(QStringLiteral("passwordField")), password);
        type_into(window, item(QStringLiteral("operatorField")), QStringLiteral("Ann"));
        click(QStringLiteral("connectButton"));
    }

    // Logs in through the login page and waits for the canvas page.
    bool open_canvas() {
        if (!QTest::qWaitForWindowExposed(window))
            return false;
        log_in();
        return QTest::qWaitFor([&] { return page() == QLatin1String("canvas"); }, kWaitMs);
    }

    // Two scans for servers, as the login page's timer makes them, each followed by a few turns
    // of the event loop for the page to follow.
    void rescan_twice() {
        for (int scan = 0; scan < 2; ++scan) {
            connection()->scan_now();
            QTest::qWait(50);
        }
    }

    // Asks the connection bridge to log in to the fake server as `operator_name`, as the login
    // page's Connect does with the fields filled in.
    void connect_as(const QString &operator_name) {
        connection()->setHost(QStringLiteral("127.0.0.1"));
        connection()->setOperatorName(operator_name);
        connection()->connectToSystem();
    }

    std::unique_ptr<FakeServer> server;
    int discovery_port = 0;
    std::unique_ptr<ui::ClientWorkspace> workspace;
    QQuickWindow *window = nullptr;
};

} // namespace sv::test
