#pragma once
// The client window's composition root: release settings, update manager and update center,
// the page model, the connection and canvas bridges, and the main QML window. Lives on the GUI
// thread for the whole run; owns everything it builds.

#include "core/updates/release_config.h"
#include "remote/protocol.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QGuiApplication;
class QWindow;

namespace sv {
class UpdateManager;
namespace remote {
class LanDiscoveryScanner;
}
} // namespace sv

namespace sv::ui {

class ClientCanvasBridge;
class ClientConnectionBridge;
class QmlAppEngine;
class QmlUpdateCenterHost;

// Which page the main window shows: "login" or "canvas".
class ClientWorkspaceBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT FINAL)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT FINAL)
    Q_PROPERTY(QString currentPage READ currentPage NOTIFY pageChanged FINAL)
public:
    explicit ClientWorkspaceBridge(QObject *parent = nullptr);
    QString appName() const;
    QString windowTitle() const { return appName(); }
    QString currentPage() const { return _current_page; }

public slots:
    void setCurrentPage(const QString &page);

signals:
    void pageChanged();

private:
    QString _current_page = QStringLiteral("login");
};

class ClientWorkspace : public QObject {
    Q_OBJECT
public:
    // What tests may change; the product uses the defaults.
    struct Settings {
        int control_port = remote::CONTROL_PORT;
        std::chrono::milliseconds reconnect_interval{2000};
        std::chrono::milliseconds update_check_delay{2200};
        // Builds the discovery scanner; empty: the connection bridge's default.
        std::function<std::unique_ptr<remote::LanDiscoveryScanner>()> make_scanner;
    };

    explicit ClientWorkspace(QGuiApplication *app, QObject *parent = nullptr);
    ClientWorkspace(QGuiApplication *app, const Settings &settings, QObject *parent = nullptr);
    ~ClientWorkspace() override;

    ClientWorkspaceBridge *bridge() const { return _bridge; }
    ClientConnectionBridge *connection_bridge() const { return _connection_bridge; }
    ClientCanvasBridge *canvas_bridge() const { return _canvas_bridge; }
    UpdateManager *update_manager() const { return _update_manager; }
    QmlUpdateCenterHost *update_center() const { return _update_center; }
    const ReleaseConfig &release_config() const { return _release_config; }

    // Creates the main engine and loads "ClientWindow.qml"; throws std::runtime_error
    // ("Failed to load ClientWindow.qml") when the document does not load.
    QmlAppEngine *build_engine();
    void shutdown();
    void raise_and_activate();
    QWindow *window() const;

public slots:
    void showUpdateCenter();

private:
    void _sync_page_from_connection();
    bool _wants_canvas() const;

    QGuiApplication *_app;
    Settings _settings;
    std::unique_ptr<QmlAppEngine> _engine;
    ReleaseConfig _release_config;
    UpdateManager *_update_manager = nullptr;
    QmlUpdateCenterHost *_update_center = nullptr;
    ClientWorkspaceBridge *_bridge = nullptr;
    ClientConnectionBridge *_connection_bridge = nullptr;
    ClientCanvasBridge *_canvas_bridge = nullptr;
    // A check whether to leave the canvas page waits for the event loop.
    bool _page_check_due = false;
};

} // namespace sv::ui
