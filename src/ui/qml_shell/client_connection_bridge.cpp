#include "ui/qml_shell/client_connection_bridge.h"

#include "ui/qml_shell/choice_list_model.h"
#include "ui/qml_shell/reconnect_rules.h"

#include "client_app/session.h"
#include "core/display_text.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/product_identity.h"
#include "core/utf8.h"
#include "remote/discovery.h"

#include <QHash>
#include <QMetaObject>
#include <QTimer>

#include <exception>
#include <utility>

namespace sv::ui {

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("ui.qml_shell.client_connection_bridge");
    return instance;
}

// A heard server as its row on the login page shows it: its name and where it listens. The name
// and host are shown in their bounded form; plain concatenation, as a name may itself hold "%1".
QString system_label(const remote::ServerAdvert &advert) {
    return display_text(utf8::qstr(advert.name), kMaxShownName) + QStringLiteral(" (") +
           display_text(utf8::qstr(advert.host), kMaxShownName) + QLatin1Char(':') +
           QString::number(advert.control_port) + QLatin1Char(')');
}

// What tells two heard servers apart in the list: the host, the name and the advertised port
// (the scanner lists each such advert once). The host's length first, so no host or name can
// pass for a part of the other.
QString system_key(const remote::ServerAdvert &advert) {
    const QString host = utf8::qstr(advert.host);
    return QString::number(host.size()) + QLatin1Char(':') + host +
           QString::number(advert.control_port) + QLatin1Char(':') + utf8::qstr(advert.name);
}

// The list's rows: each name, and apart from it the host and port. Names that read the same
// (as shown, letter case aside) are marked, since only the host tells those rows apart.
std::vector<ChoiceListModel::Item> system_rows(const std::vector<remote::ServerAdvert> &systems) {
    std::vector<ChoiceListModel::Item> items;
    items.reserve(systems.size());
    QHash<QString, int> names;
    for (const auto &advert : systems) {
        ChoiceListModel::Item item;
        item.key = system_key(advert);
        item.name = utf8::qstr(advert.name);
        item.place = utf8::qstr(advert.host);
        item.port = advert.control_port;
        ++names[display_text(item.name, kMaxShownName).toCaseFolded()];
        items.push_back(std::move(item));
    }
    for (auto &item : items)
        item.same_name = names.value(display_text(item.name, kMaxShownName).toCaseFolded()) > 1;
    return items;
}

// A text for the bridge's log lines (a server's name or words): escaped, and only its start
// when it is long.
std::string logged(const QString &text) {
    return log::capped(log::escaped(text), log::kMaxQuotedBytes);
}

} // namespace

ClientConnectionBridge::ClientConnectionBridge(QObject *parent)
    : ClientConnectionBridge(Settings{}, parent) {}

ClientConnectionBridge::ClientConnectionBridge(Settings settings, QObject *parent)
    : QObject(parent)
    , _settings(std::move(settings)) {
    _session = new RemoteClientSession(this);
    _systems_model = new ChoiceListModel(this);
    try {
        _scanner = _settings.make_scanner ? _settings.make_scanner()
                                          : std::make_unique<remote::LanDiscoveryScanner>();
    } catch (...) {
        logger()->warn("Server discovery unavailable\n{}", log::describe_failure().message);
        _scanner.reset();
    }
    _reconnect_port = _settings.control_port;

    _scan_timer = new QTimer(this);
    _scan_timer->setInterval(std::chrono::seconds(1));
    connect(_scan_timer, &QTimer::timeout, this, &ClientConnectionBridge::scan_now);
    _scan_timer->start();

    _reconnect_timer = new QTimer(this);
    _reconnect_timer->setInterval(_settings.reconnect_interval);
    _reconnect_timer->setSingleShot(true);
    connect(_reconnect_timer, &QTimer::timeout, this, &ClientConnectionBridge::_attempt_reconnect);

    _login_timer = new QTimer(this);
    _login_timer->setInterval(_settings.login_timeout);
    _login_timer->setSingleShot(true);
    connect(_login_timer, &QTimer::timeout, this, &ClientConnectionBridge::_end_unanswered_login);

    connect(_session, &RemoteClientSession::connected_changed, this,
            &ClientConnectionBridge::_on_connected_changed);
    connect(_session, &RemoteClientSession::authenticated_changed, this,
            &ClientConnectionBridge::_on_authenticated_changed);
    connect(_session, &RemoteClientSession::error, this,
            &ClientConnectionBridge::_on_session_error);
    connect(_session, &RemoteClientSession::connect_finished, this,
            &ClientConnectionBridge::_on_connect_finished);

    QTimer::singleShot(0, this, &ClientConnectionBridge::scan_now);
}

ClientConnectionBridge::~ClientConnectionBridge() = default;

QString ClientConnectionBridge::appName() const {
    return QString::fromUtf8(CLIENT_PUBLIC_NAME.data(),
                             static_cast<qsizetype>(CLIENT_PUBLIC_NAME.size()));
}

bool ClientConnectionBridge::connected() const {
    return _session->is_connected();
}

bool ClientConnectionBridge::authenticated() const {
    return _session->is_authenticated();
}

QString ClientConnectionBridge::statusText() const {
    return display_text(_status_text, kMaxShownLine);
}

QString ClientConnectionBridge::errorText() const {
    return display_text(_error_text, kMaxShownLine);
}

QString ClientConnectionBridge::serverName() const {
    return _server_name;
}

QString ClientConnectionBridge::shownErrorText() const {
    return _error_text == _status_text ? QString() : errorText();
}

QStringList ClientConnectionBridge::discoveredSystems() const {
    QStringList out;
    out.reserve(static_cast<qsizetype>(_systems.size()));
    // Choosing an entry copies the advert's own host.
    for (const auto &advert : _systems)
        out.append(system_label(advert));
    return out;
}

int ClientConnectionBridge::selectedSystemIndex() const {
    return _systems_model->selected_row();
}

bool ClientConnectionBridge::canEditFields() const {
    return !_session->is_connected() && !_session->is_connecting() && !_reconnecting;
}

void ClientConnectionBridge::attempt_reconnect_now() {
    _reconnect_timer->stop(); // as if it had just fired
    _attempt_reconnect();
}

bool ClientConnectionBridge::reconnect_pending() const {
    return _reconnect_timer->isActive();
}

void ClientConnectionBridge::setHost(const QString &value) {
    if (value == _host)
        return;
    _host = value;
    emit hostChanged();
}

void ClientConnectionBridge::setPassword(const QString &value) {
    if (value == _password)
        return;
    _password = value;
    emit passwordChanged();
}

void ClientConnectionBridge::setOperatorName(const QString &value) {
    if (value == _operator_name)
        return;
    _operator_name = value;
    emit operatorNameChanged();
}

void ClientConnectionBridge::selectDiscoveredSystem(int index) {
    if (index < 0 || index >= static_cast<int>(_systems.size()))
        index = -1;
    if (index != _systems_model->selected_row()) {
        _systems_model->select_key(
            index >= 0 ? system_key(_systems[static_cast<std::size_t>(index)]) : QString());
        emit selectedSystemIndexChanged();
    }
    if (index >= 0)
        setHost(utf8::qstr(_systems[static_cast<std::size_t>(index)].host));
}

void ClientConnectionBridge::scan_now() {
    if (_session->is_connected())
        return;
    std::vector<remote::ServerAdvert> found;
    if (_scanner) {
        try {
            found = _scanner->poll(0.01);
        } catch (...) {
            logger()->debug("Discovery scan failed\n{}", log::describe_failure().message);
            found.clear();
        }
    }
    const std::string host = utf8::encode(utf8::trim(_host));
    _systems = std::move(found);
    // The selection follows the host field: the row picked stays selected while it is listed
    // and the field still holds its host (several rows may name one host); otherwise the first
    // row of that host.
    const QString picked = _systems_model->selected_key();
    QString selected;
    for (const auto &advert : _systems) {
        if (advert.host != host)
            continue;
        const QString key = system_key(advert);
        if (selected.isEmpty())
            selected = key;
        if (key == picked) {
            selected = key;
            break;
        }
    }
    // The rows and the selection change together, before the page hears either signal.
    _systems_model->set_items(system_rows(_systems), selected);
    emit discoveredSystemsChanged();
    emit selectedSystemIndexChanged();
}

void ClientConnectionBridge::connectToSystem() {
    const QString host = utf8::trim(_host);
    const QString operator_name = utf8::trim(_operator_name);
    if (const QString refusal = reconnect::login_input_error(host, operator_name);
        !refusal.isEmpty()) {
        _set_error(refusal);
        return;
    }
    _set_error(QString());
    _set_server_name(host);
    _reconnect_host = host;
    _reconnect_port = _settings.control_port;
    _reconnect_password = _password;
    _reconnect_operator = operator_name;
    _reconnect_timer->stop();
    _user_initiated_disconnect = false;
    _got_auth_error = false;
    _login_refused = false;
    _reconnect_attempts = 0;
    _set_reconnecting(false);

    _attempt = Attempt::Request;
    _session->connect_to_server(host, _settings.control_port, 2.0, _password, operator_name);
    if (_attempt != Attempt::Request)
        return; // the attempt ended inside the call
    if (_session->is_connecting()) {
        emit connectedChanged(); // Connect and the fields wait for the outcome
        return;
    }
    _attempt = Attempt::None; // a connection stood already
    _finish_connect_request();
}

void ClientConnectionBridge::_finish_connect_request() {
    // The session's own state decides: a login write that failed has already dropped the
    // connection, and an authenticated session keeps its "Connected.".
    if (_session->is_connected() && !_session->is_authenticated())
        _set_status(reconnect::text::authenticating());
    emit connectedChanged();
}

void ClientConnectionBridge::_on_connect_finished(bool connected) {
    switch (std::exchange(_attempt, Attempt::None)) {
    case Attempt::Request:
        _finish_connect_request();
        break;
    case Attempt::Retry:
        _finish_reconnect_attempt(connected);
        break;
    case Attempt::None:
        break; // nobody waits for it any more
    }
}

void ClientConnectionBridge::disconnectFromSystem() {
    if (_session->is_connected())
        logger()->info("Disconnect by the operator: connection to {} closed", logged(_server_name));
    else if (_session->is_connecting())
        logger()->info("Disconnect by the operator: connection attempt to {} abandoned",
                       logged(_server_name));
    else if (_reconnecting)
        logger()->info("Disconnect by the operator: reconnection to {} stopped",
                       logged(_server_name));
    _attempt = Attempt::None; // an attempt under way is abandoned with the disconnect
    _user_initiated_disconnect = true;
    _reconnect_timer->stop();
    _reconnect_attempts = 0;
    _reconnect_host.clear();
    _reconnect_password.clear(); // no retry follows: do not keep the secret
    _set_reconnecting(false);
    if (_session->is_connected())
        emit aboutToDisconnect();
    const bool was_connected = _session->is_connected();
    _session->disconnect();
    if (was_connected)
        return; // the session's signals took the loss path already
    _set_status(reconnect::text::disconnected());
    _set_error(QString());
    _scan_timer->start();
    emit connectedChanged();
    emit authenticatedChanged();
}

void ClientConnectionBridge::shutdown() {
    _attempt = Attempt::None;
    _scan_timer->stop();
    _reconnect_timer->stop();
    _login_timer->stop();
    try {
        _session->disconnect();
    } catch (...) {
        logger()->debug("RemoteClientSession disconnect failed\n{}",
                        log::describe_failure().message);
    }
    if (_scanner) {
        try {
            _scanner->close();
        } catch (...) {
            logger()->debug("LanDiscoveryScanner close failed\n{}",
                            log::describe_failure().message);
        }
    }
}

void ClientConnectionBridge::_set_status(const QString &value) {
    if (value == _status_text)
        return;
    const QString shown_error = shownErrorText();
    _status_text = value;
    emit statusChanged();
    _notify_shown_error(shown_error);
}

void ClientConnectionBridge::_set_error(const QString &value) {
    if (value == _error_text)
        return;
    const QString shown_error = shownErrorText();
    _error_text = value;
    emit errorChanged();
    _notify_shown_error(shown_error);
}

void ClientConnectionBridge::_notify_shown_error(const QString &before) {
    if (shownErrorText() != before)
        emit shownErrorTextChanged();
}

void ClientConnectionBridge::_set_server_name(const QString &host) {
    const std::string wanted = utf8::encode(host);
    QString name;
    // The server as the operator picked it from the list: the same text as its row (the row
    // selected, or else the first that names the host).
    const int selected = _systems_model->selected_row();
    if (selected >= 0 && selected < static_cast<int>(_systems.size()) &&
        _systems[static_cast<std::size_t>(selected)].host == wanted)
        name = system_label(_systems[static_cast<std::size_t>(selected)]);
    for (std::size_t i = 0; name.isEmpty() && i < _systems.size(); ++i) {
        if (_systems[i].host == wanted)
            name = system_label(_systems[i]);
    }
    if (name.isEmpty()) {
        // An address with colons of its own (IPv6) goes in brackets before the port.
        const QString shown_host = display_text(host, kMaxShownName);
        name = (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + shown_host + QLatin1Char(']')
                                                : shown_host) +
               QLatin1Char(':') + QString::number(_settings.control_port);
    }
    if (name == _server_name)
        return;
    _server_name = name;
    emit serverNameChanged();
}

void ClientConnectionBridge::_set_reconnecting(bool value) {
    if (value == _reconnecting)
        return;
    _reconnecting = value;
    emit reconnectingChanged();
    emit connectedChanged();
}

void ClientConnectionBridge::_apply(const reconnect::Decision &decision) {
    if (decision.status == reconnect::text::could_not_reconnect())
        logger()->warn("Could not reconnect to {} after {} attempts", logged(_server_name),
                       _reconnect_attempts);
    if (decision.kind == reconnect::Decision::Kind::Retry) {
        _reconnect_attempts = decision.attempts;
        _set_reconnecting(true);
        _set_status(decision.status);
        _reconnect_timer->start();
        return;
    }
    _reconnect_timer->stop();
    _user_initiated_disconnect = false;
    _got_auth_error = false;
    _reconnect_attempts = 0;
    _reconnect_password.clear(); // no retry follows: do not keep the secret
    _set_reconnecting(false);
    _scan_timer->start();
    if (!decision.status.isEmpty())
        _set_status(decision.status);
}

void ClientConnectionBridge::_on_connected_changed(bool is_connected) {
    _login_refused = false; // a connection began or ended: an earlier refusal is history
    emit connectedChanged();
    if (is_connected) {
        _scan_timer->stop();
        _reconnect_timer->stop();
        _set_reconnecting(false);
        _login_unanswered = false;
        _login_timer->start();
        return;
    }
    _login_timer->stop();
    reconnect::Loss loss;
    loss.login_unanswered = std::exchange(_login_unanswered, false);
    loss.terminal_error = _got_auth_error;
    loss.operator_disconnect = _user_initiated_disconnect;
    loss.has_host = !_reconnect_host.isEmpty();
    loss.attempts = _reconnect_attempts;
    _apply(reconnect::after_loss(loss));
}

void ClientConnectionBridge::_on_authenticated_changed(bool is_authenticated) {
    emit authenticatedChanged();
    if (!is_authenticated)
        return;
    _login_timer->stop();
    _set_error(QString());
    _set_status(reconnect::text::connected());
    _got_auth_error = false;
    _reconnect_attempts = 0;
    _set_reconnecting(false);
}

void ClientConnectionBridge::_on_session_error(const QString &msg, const QString &code) {
    reconnect::ErrorFacts facts;
    facts.message = msg;
    facts.code = code;
    facts.authenticated = _session->is_authenticated();
    facts.connected = _session->is_connected();
    facts.login_refused = _login_refused;
    const reconnect::ErrorOutcome outcome = reconnect::after_error(facts);
    if (outcome.ignored) {
        logger()->debug("Ignoring error after the login was refused: {}",
                        log::capped(values::repr(utf8::encode(msg)), log::kMaxQuotedBytes));
        return;
    }
    if (outcome.terminal) {
        _got_auth_error = true;
        if (!facts.authenticated)
            logger()->warn("Login refused, not reconnecting: {}", logged(outcome.shown));
    }
    if (outcome.error_line)
        _set_error(outcome.shown);
    _set_status(outcome.shown);
    if (outcome.end_login) {
        _login_refused = true;
        // The end comes after every handler of this error has run.
        QMetaObject::invokeMethod(this, &ClientConnectionBridge::_end_refused_login,
                                  Qt::QueuedConnection);
    }
}

void ClientConnectionBridge::_end_refused_login() {
    if (!_login_refused)
        return; // the connection ended meanwhile (or a new one began)
    _session->disconnect();
}

void ClientConnectionBridge::_end_unanswered_login() {
    // A refused login is ending already, with its own reason.
    if (!_session->is_connected() || _session->is_authenticated() || _login_refused)
        return;
    const QString text = reconnect::text::login_unanswered();
    logger()->warn("No answer to the login within {} ms; closing the connection",
                   _settings.login_timeout.count());
    _set_error(text);
    _set_status(text);
    _login_unanswered = true;
    _session->disconnect(); // the loss handler ends the attempt
}

void ClientConnectionBridge::_attempt_reconnect() {
    if (!reconnect::may_attempt(_user_initiated_disconnect, !_reconnect_host.isEmpty())) {
        _set_reconnecting(false);
        return;
    }
    logger()->info("Reconnect attempt {}/{}", _reconnect_attempts, reconnect::kMaxAttempts);
    _attempt = Attempt::Retry;
    const bool opened = _session->connect_to_server(_reconnect_host, _reconnect_port, 2.0,
                                                    _reconnect_password, _reconnect_operator);
    if (_attempt != Attempt::Retry)
        return; // the attempt ended inside the call
    if (_session->is_connecting())
        return; // the outcome follows
    _attempt = Attempt::None;
    _finish_reconnect_attempt(opened);
}

void ClientConnectionBridge::_finish_reconnect_attempt(bool opened) {
    if (!opened) {
        // The session's line before this one says why.
        logger()->warn("Reconnect attempt {}/{} failed", _reconnect_attempts,
                       reconnect::kMaxAttempts);
        _apply(reconnect::after_failed_attempt(_reconnect_attempts));
        return;
    }
    logger()->info("Reconnect attempt {}/{}: connected", _reconnect_attempts,
                   reconnect::kMaxAttempts);
    // A connection that dropped during the login has been counted by the loss handler.
    if (_session->is_connected())
        _set_status(reconnect::retry_status(_reconnect_attempts));
}

} // namespace sv::ui
