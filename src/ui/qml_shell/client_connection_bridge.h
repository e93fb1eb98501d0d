#pragma once
// The login page's state: the login fields, the status and error lines, the servers heard on
// the LAN, and the connection state machine with its automatic reconnection. Lives on the GUI
// thread; owns the control session, the discovery scanner and the two timers.

#include "remote/protocol.h"
#include "remote/server_advert.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace sv {
class RemoteClientSession;
namespace remote {
class LanDiscoveryScanner;
}
} // namespace sv

namespace sv::ui {

class ChoiceListModel;
namespace reconnect {
struct Decision;
}

class ClientConnectionBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT FINAL)
    Q_PROPERTY(QString host READ host NOTIFY hostChanged FINAL)
    Q_PROPERTY(QString password READ password NOTIFY passwordChanged FINAL)
    Q_PROPERTY(QString operatorName READ operatorName NOTIFY operatorNameChanged FINAL)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged FINAL)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged FINAL)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged FINAL)
    Q_PROPERTY(bool authenticated READ authenticated NOTIFY authenticatedChanged FINAL)
    Q_PROPERTY(
        QStringList discoveredSystems READ discoveredSystems NOTIFY discoveredSystemsChanged FINAL)
    Q_PROPERTY(
        int selectedSystemIndex READ selectedSystemIndex NOTIFY selectedSystemIndexChanged FINAL)
    // discoveredSystems and the selection as the rows of the page's list: a scan that hears the
    // same servers changes no row.
    Q_PROPERTY(
        sv::ui::ChoiceListModel *discoveredSystemsModel READ discoveredSystemsModel CONSTANT FINAL)
    Q_PROPERTY(bool canEditFields READ canEditFields NOTIFY connectedChanged FINAL)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY connectedChanged FINAL)
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY reconnectingChanged FINAL)
    Q_PROPERTY(QString serverName READ serverName NOTIFY serverNameChanged FINAL)
    Q_PROPERTY(QString shownErrorText READ shownErrorText NOTIFY shownErrorTextChanged FINAL)

public:
    using ScannerFactory = std::function<std::unique_ptr<remote::LanDiscoveryScanner>()>;

    // What tests may change; the product uses the defaults.
    struct Settings {
        int control_port = remote::CONTROL_PORT;
        std::chrono::milliseconds reconnect_interval{2000};
        // How long a connection may wait for the server to answer the login before the attempt
        // counts as failed.
        std::chrono::milliseconds login_timeout{10000};
        // Builds the discovery scanner; the default listens on the discovery port. A factory
        // that throws leaves the bridge without discovery.
        ScannerFactory make_scanner;
    };

    explicit ClientConnectionBridge(QObject *parent = nullptr);
    ClientConnectionBridge(Settings settings, QObject *parent);
    ~ClientConnectionBridge() override;

    QString appName() const;
    QString host() const { return _host; }
    QString password() const { return _password; }
    QString operatorName() const { return _operator_name; }
    // The status and error lines as the page shows them: a server's text bounded to one line
    // (display_text); the lines themselves are kept whole.
    QString statusText() const;
    QString errorText() const;
    bool connected() const;
    bool authenticated() const;
    QStringList discoveredSystems() const;
    int selectedSystemIndex() const;
    ChoiceListModel *discoveredSystemsModel() const { return _systems_model; }
    bool canEditFields() const;
    bool canConnect() const { return canEditFields(); }
    bool reconnecting() const { return _reconnecting; }
    // The server of the last connection request, as the operator knows it: when an advert was
    // heard from that host, the label of its row in discoveredSystems ("name (host:port)"; the
    // row selected when several name the host), else host:port; empty before the first request.
    // Bounded for display like every name from a peer.
    QString serverName() const;
    // The error line as a page shows it beside the status line: empty while the status line
    // already says the same, so no text is shown twice.
    QString shownErrorText() const;

    RemoteClientSession *session() const { return _session; }

    // Stops the timers, disconnects the session and closes the scanner; never throws.
    void shutdown();
    // The reconnect timer's work, callable at once (tests use it instead of waiting).
    void attempt_reconnect_now();
    bool reconnect_pending() const;
    int reconnect_attempts() const { return _reconnect_attempts; }

public slots:
    void setHost(const QString &value);
    void setPassword(const QString &value);
    void setOperatorName(const QString &value);
    void selectDiscoveredSystem(int index);
    void scan_now();
    void connectToSystem();
    void disconnectFromSystem();

signals:
    void hostChanged();
    void passwordChanged();
    void operatorNameChanged();
    void statusChanged();
    void errorChanged();
    void connectedChanged();
    void authenticatedChanged();
    void discoveredSystemsChanged();
    void selectedSystemIndexChanged();
    void reconnectingChanged();
    void serverNameChanged();
    void shownErrorTextChanged();
    // The operator asked to disconnect and the session is still connected: what must still
    // reach the server (the video unsubscription) goes now, before the connection closes.
    void aboutToDisconnect();

private:
    void _set_status(const QString &value);
    void _set_error(const QString &value);
    void _set_reconnecting(bool value);
    void _set_server_name(const QString &host);
    void _notify_shown_error(const QString &before);
    // Carries out what the reconnection rules decided after a loss or a failed attempt.
    void _apply(const reconnect::Decision &decision);
    void _on_connected_changed(bool connected);
    void _on_authenticated_changed(bool authenticated);
    void _on_session_error(const QString &msg, const QString &code);
    void _on_connect_finished(bool connected);
    void _finish_connect_request();
    void _finish_reconnect_attempt(bool opened);
    // Ends a connection whose login the server refused.
    void _end_refused_login();
    // Ends a connection whose login the server has not answered in time.
    void _end_unanswered_login();
    void _attempt_reconnect();

    Settings _settings;
    RemoteClientSession *_session = nullptr;
    std::unique_ptr<remote::LanDiscoveryScanner> _scanner;
    std::vector<remote::ServerAdvert> _systems;
    // A child: the list's rows and the selection, kept by key (the same server across scans).
    ChoiceListModel *_systems_model = nullptr;
    QString _host;
    QString _password;
    QString _operator_name;
    QString _status_text = QStringLiteral("Ready.");
    QString _error_text;
    QString _server_name;
    bool _user_initiated_disconnect = false;
    bool _got_auth_error = false;
    // The server refused this connection's login; its end is on the way, and what the server
    // says meanwhile (an "auth_required" for the tracker request) must not hide the reason.
    bool _login_refused = false;
    // This connection ends because the server did not answer its login: the attempt failed.
    bool _login_unanswered = false;
    int _reconnect_attempts = 0;
    QString _reconnect_host;
    int _reconnect_port = remote::CONTROL_PORT;
    QString _reconnect_password;
    QString _reconnect_operator;
    bool _reconnecting = false;
    QTimer *_scan_timer = nullptr;
    QTimer *_reconnect_timer = nullptr;
    QTimer *_login_timer = nullptr;
    // The session connects in the background; this says which request waits for the outcome.
    enum class Attempt { None, Request, Retry };
    Attempt _attempt = Attempt::None;
};

} // namespace sv::ui
