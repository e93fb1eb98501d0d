#include "ui/qml_shell/client_workspace.h"

#include "core/product_identity.h"
#include "core/updates/update_manager.h"
#include "core/utf8.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/pages/screen_fit.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "ui/qml_shell/typography.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QTimer>
#include <QWindow>

#include <stdexcept>

namespace sv::ui {

ClientWorkspaceBridge::ClientWorkspaceBridge(QObject *parent)
    : QObject(parent) {}

QString ClientWorkspaceBridge::appName() const {
    return QString::fromUtf8(CLIENT_PUBLIC_NAME.data(),
                             static_cast<qsizetype>(CLIENT_PUBLIC_NAME.size()));
}

void ClientWorkspaceBridge::setCurrentPage(const QString &page) {
    QString value = utf8::trim(page);
    if (value.isEmpty())
        value = QStringLiteral("login");
    if (value == _current_page)
        return;
    _current_page = value;
    emit pageChanged();
}

ClientWorkspace::ClientWorkspace(QGuiApplication *app, QObject *parent)
    : ClientWorkspace(app, Settings{}, parent) {}

ClientWorkspace::ClientWorkspace(QGuiApplication *app, const Settings &settings, QObject *parent)
    : QObject(parent)
    , _app(app)
    , _settings(settings)
    , _release_config(load_release_config()) {
    _update_manager = new UpdateManager(_release_config, QStringLiteral("client"), this);
    QmlUpdateCenterHost::Options host_options;
    host_options.parent = this;
    host_options.parent_window_getter = [this]() -> QWindow * { return window(); };
    _update_center = new QmlUpdateCenterHost(_update_manager, host_options);
    _bridge = new ClientWorkspaceBridge(this);
    ClientConnectionBridge::Settings connection_settings;
    connection_settings.control_port = settings.control_port;
    connection_settings.reconnect_interval = settings.reconnect_interval;
    connection_settings.make_scanner = settings.make_scanner;
    _connection_bridge = new ClientConnectionBridge(std::move(connection_settings), this);
    // Made second, the canvas bridge connects its handlers to the session's signals after the
    // connection bridge has: for every session signal the connection bridge's handler runs
    // first. Nothing but this order of construction says so, and the canvas bridge relies on it.
    // On a login it starts the video relay, and a subscribe whose send fails ends the
    // connection inside that call; the connection bridge has taken the login by then, so it
    // handles the loss as the last word, where otherwise it would take the login after the loss
    // (its status "Connected." and its retry called off, over a connection that is gone).
    _canvas_bridge = new ClientCanvasBridge(_connection_bridge->session(), _connection_bridge);
    // The operator's Disconnect unsubscribes the video relay while the session is still
    // connected; the canvas then resets as for any loss of the connection.
    connect(_connection_bridge, &ClientConnectionBridge::aboutToDisconnect, _canvas_bridge,
            &ClientCanvasBridge::unsubscribe_video);
    connect(_connection_bridge, &ClientConnectionBridge::authenticatedChanged, this,
            &ClientWorkspace::_sync_page_from_connection);
    connect(_connection_bridge, &ClientConnectionBridge::connectedChanged, this,
            &ClientWorkspace::_sync_page_from_connection);
}

// The windows, and everything their QML holds, go before the objects they point at.
ClientWorkspace::~ClientWorkspace() {
    _engine.reset();
    delete _update_center;
    _update_center = nullptr;
}

QmlAppEngine *ClientWorkspace::build_engine() {
    _engine = std::make_unique<QmlAppEngine>(_app);
    ContextProperties window_objects{
        {QStringLiteral("clientWorkspaceBridge"), _bridge},
        {QStringLiteral("clientWorkspaceActions"), this},
        {QStringLiteral("clientConnectionBridge"), _connection_bridge},
        {QStringLiteral("clientCanvasBridge"), _canvas_bridge},
        {QStringLiteral("updateManager"), _update_manager},
    };
    _engine->set_context_properties(window_objects);
    // The window also takes them, and the typography, as typed properties of its own.
    window_objects.append({QStringLiteral("uiTypography"), registry::typography_bridge()});
    _engine->set_initial_properties(window_objects);
    if (!_engine->load_page(QStringLiteral("ClientWindow.qml")))
        throw std::runtime_error("Failed to load ClientWindow.qml");
    // The window's own size is what it asks for on a screen with room; a smaller screen (or a
    // scaled one) gets a window, and a minimum, that it can show whole.
    fit_window_to_screen(window());
    _sync_page_from_connection();
    if (_release_config.automatic_update_checks &&
        _release_config.updates_configured_for(QStringLiteral("client"))) {
        QTimer::singleShot(_settings.update_check_delay, _update_manager,
                           &UpdateManager::startupCheck);
    }
    return _engine.get();
}

void ClientWorkspace::shutdown() {
    // The relay's unsubscription goes out while the session is still connected.
    _canvas_bridge->shutdown();
    _connection_bridge->shutdown();
}

QWindow *ClientWorkspace::window() const {
    if (!_engine)
        return nullptr;
    const QList<QObject *> roots = _engine->engine()->rootObjects();
    if (roots.isEmpty())
        return nullptr;
    return qobject_cast<QWindow *>(roots.first());
}

void ClientWorkspace::raise_and_activate() {
    QWindow *main_window = window();
    if (!main_window)
        return;
    // Shown again only when hidden or minimised, so a maximised window stays maximised.
    if (main_window->windowStates() & Qt::WindowMinimized)
        main_window->setWindowStates(main_window->windowStates() & ~Qt::WindowMinimized);
    if (!main_window->isVisible())
        main_window->show();
    main_window->raise();
    main_window->requestActivate();
}

void ClientWorkspace::showUpdateCenter() {
    _update_center->show_center();
}

// The canvas page is shown while the session is authenticated or a reconnection is under way,
// its login included: a retry that has connected keeps the page (and its picture, list and
// focus) until the server acknowledges the login. Leaving the canvas waits until the connection
// bridge has finished handling the change: a lost connection first reads as closed and only
// then as being retried.
void ClientWorkspace::_sync_page_from_connection() {
    if (_wants_canvas()) {
        _bridge->setCurrentPage(QStringLiteral("canvas"));
        return;
    }
    if (_bridge->currentPage() != QLatin1String("canvas")) {
        _bridge->setCurrentPage(QStringLiteral("login"));
        return;
    }
    if (_page_check_due)
        return;
    _page_check_due = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _page_check_due = false;
            if (!_wants_canvas())
                _bridge->setCurrentPage(QStringLiteral("login"));
        },
        Qt::QueuedConnection);
}

bool ClientWorkspace::_wants_canvas() const {
    if (_connection_bridge->authenticated() || _connection_bridge->reconnecting())
        return true;
    // On the canvas page a connection without a login yet is a reconnection's: the operator's
    // own connections start from the login page.
    return _bridge->currentPage() == QLatin1String("canvas") && _connection_bridge->connected();
}

} // namespace sv::ui
