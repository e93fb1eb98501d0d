#include "session.h"

#include "core/app_paths.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/result.h"
#include "core/utf8.h"
#include "internal/control_connection.h"
#include "internal/server_message_queue.h"
#include "remote/server_state.h"

#include <QThread>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace sv {

namespace {

using remote::Json;

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("client_app.session");
    return instance;
}

constexpr auto kReaderWait = std::chrono::milliseconds(400);
constexpr std::chrono::milliseconds kDefaultWriteTimeout = std::chrono::seconds(2);
// How long one turn of the session's event loop delivers relayed messages before it lets
// other events (painting, input, timers) run.
constexpr auto kDeliveryTurn = std::chrono::milliseconds(2);

// The connect time-out as given in seconds, within 0 s and a day (NaN counts as 0 s).
std::chrono::steady_clock::duration connect_timeout(double seconds) {
    const double bounded = seconds > 0.0 ? std::min(seconds, 24.0 * 3600) : 0.0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(bounded));
}

// The connection whose reader runs on this thread, if any: a disconnect called there must not
// wait for itself.
thread_local const void *t_reader_connection = nullptr;

// Text of a peer (or typed by the operator) as the session's log lines quote it: escaped, and
// only its start when it is long.
std::string quoted(const QString &text) {
    return "'" + sv::log::capped(sv::log::escaped(text), sv::log::kMaxQuotedBytes) + "'";
}

// A server as the session's log lines name it: its host, in brackets when it holds colons (an
// IPv6 address), and the port.
std::string server_label(const QString &host, int port) {
    const std::string shown = sv::log::capped(sv::log::escaped(host), sv::log::kMaxQuotedBytes);
    return (host.contains(QLatin1Char(':')) ? "[" + shown + "]" : shown) + ":" +
           std::to_string(port);
}

const Json *member(const Json &msg, const char *key) {
    const auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
}

} // namespace

// The session's state. Connection threads hold it too, so a thread that outlives its session
// still has valid state to look at; it finds `owner` null and emits nothing.
struct RemoteClientSession::Shared {
    std::mutex lock; // the session's lock: never held during I/O, waits or emissions
    std::shared_ptr<Connection> pending; // the attempt under way
    std::shared_ptr<Connection> connection;
    bool reader_running = false;
    bool disconnecting = false;
    bool authenticated = false;
    qint64 server_protocol_version = 0;
    // Kept as bytes: a QString shared between threads would be freed on one thread after the
    // other dropped its copy, through reference counts inside Qt that the race detector cannot
    // see.
    std::string server_app_version;
    std::chrono::milliseconds write_timeout = kDefaultWriteTimeout;
    std::uint64_t next_id = 0;
    std::uint64_t latest_id = 0; // the newest connection
    std::uint64_t ended_id = 0;  // the connection whose end the receivers have been told

    // The server's messages, and the signals raised off the session's thread, waiting for
    // delivery on it.
    client_app::ServerMessageQueue messages{&remote::fold_server_states};

    std::shared_mutex gate; // held shared while the owner's thread is looked up
    RemoteClientSession *owner = nullptr;
};

// One message of the server, read on its connection's thread, and what reading it may do: relay
// signals to the session's thread and end the connection. One handler per message type.
struct RemoteClientSession::Incoming {
    const std::shared_ptr<Shared> &shared;
    const std::shared_ptr<Connection> &connection;
    std::size_t line_bytes;

    void relay(Emission emission) const {
        shared->messages.push_message(connection->id, line_bytes, std::move(emission));
    }

    // Dispatches by the message's type (trimmed, lower-case); other types are ignored.
    void dispatch(const Json &msg) const;

    void on_hello(const Json &msg) const;
    void on_tracker_list(const Json &msg) const;
    void on_server_state(const Json &msg) const;
    void on_ack(const Json &msg) const;
    void on_error(const Json &msg) const;
};

RemoteClientSession::RemoteClientSession(QObject *parent)
    : QObject(parent)
    , _shared(std::make_shared<Shared>()) {
    _shared->owner = this;
    _relay_notifier = _shared->messages.attach_turns([this] { return _deliver_turn(); });
    if (!_relay_notifier) {
        logger()->error("Cannot relay reader signals: {}", _shared->messages.opened().reason);
    }
}

RemoteClientSession::~RemoteClientSession() {
    disconnect();
    std::unique_lock gate(_shared->gate);
    _shared->owner = nullptr;
}

bool RemoteClientSession::is_connected() const {
    std::lock_guard guard(_shared->lock);
    return _shared->connection != nullptr;
}

bool RemoteClientSession::is_connecting() const {
    std::lock_guard guard(_shared->lock);
    return _shared->pending != nullptr;
}

bool RemoteClientSession::is_authenticated() const {
    std::lock_guard guard(_shared->lock);
    return _shared->authenticated;
}

qint64 RemoteClientSession::server_protocol_version() const {
    std::lock_guard guard(_shared->lock);
    return _shared->server_protocol_version;
}

QString RemoteClientSession::server_app_version() const {
    std::lock_guard guard(_shared->lock);
    return sv::utf8::qstr(_shared->server_app_version);
}

QHostAddress RemoteClientSession::peer_address() const {
    std::lock_guard guard(_shared->lock);
    return _shared->connection ? _shared->connection->peer() : QHostAddress();
}

void RemoteClientSession::set_write_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard guard(_shared->lock);
    _shared->write_timeout = timeout;
}

bool RemoteClientSession::connect_to_server(const QString &host, int port, double timeout_s,
                                            const QString &password, const QString &operator_name) {
    const QString target = host.trimmed();
    if (target.isEmpty()) {
        _emit(_shared, 0, false, [](RemoteClientSession *s) {
            emit s->error(QStringLiteral("Server host is required."), QString());
        });
        return false;
    }
    {
        std::lock_guard guard(_shared->lock);
        if (_shared->connection || _shared->pending) {
            return true;
        }
    }

    auto connection = std::make_shared<Connection>();
    connection->server = server_label(target, port);
    // Whom, and as whom; the password is never logged.
    const QString operator_shown = operator_name.trimmed();
    logger()->info("Connecting to {}{}", connection->server,
                   operator_shown.isEmpty() ? std::string()
                                            : " as operator " + quoted(operator_shown));
    connection->hello = remote::make_hello_message("client", sv::utf8::encode(password),
                                                   sv::utf8::encode(operator_name));
    const Connection::Result woken = connection->open_wake();
    std::string failure = woken.reason;
    if (woken.ok()) {
        {
            std::lock_guard guard(_shared->lock);
            connection->id = ++_shared->next_id;
            _shared->pending = connection;
        }
        const Outcome<> started =
            connection->worker.start([shared = _shared, connection, name = target.toStdString(),
                                      port, timeout = connect_timeout(timeout_s)] {
                _connection_thread(shared, connection, name, port, timeout);
            });
        if (started.ok()) {
            return true;
        }
        std::lock_guard guard(_shared->lock);
        _shared->pending.reset();
        failure = started.reason;
    }
    logger()->warn("Could not connect to {}: {}", connection->server,
                   sv::log::escaped(std::string_view(failure)));
    emit error(QStringLiteral("Connect failed: ") + QString::fromStdString(failure), QString());
    emit connect_finished(false);
    return false;
}

void RemoteClientSession::_connection_thread(const std::shared_ptr<Shared> &shared,
                                             const std::shared_ptr<Connection> &connection,
                                             const std::string &host, int port,
                                             std::chrono::steady_clock::duration timeout) {
    t_reader_connection = connection.get();
    const Connection::Result result = connection->connect(host, port, timeout);
    if (connection->abandoned()) {
        return; // nobody waits for this attempt any more
    }
    _emit(shared, 0, false,
          [connection, text = QString::fromStdString(result.reason)](RemoteClientSession *s) {
              s->_finish_connect(connection, text);
          });
    if (connection->connected() && connection->wait_installed()) {
        _reader_loop(shared, connection);
    }
}

void RemoteClientSession::_finish_connect(const std::shared_ptr<Connection> &connection,
                                          const QString &failure) {
    bool stands = false;
    {
        std::lock_guard guard(_shared->lock);
        if (_shared->pending != connection) {
            return; // abandoned by a disconnect: nobody is told
        }
        _shared->pending.reset();
        if (connection->connected()) {
            _shared->connection = connection;
            _shared->reader_running = true;
            _shared->authenticated = false;
            _shared->latest_id = connection->id;
            stands = true;
        }
    }
    if (!stands) {
        logger()->warn("Could not connect to {}: {}", connection->server,
                       sv::log::escaped(failure));
        emit error(QStringLiteral("Connect failed: ") + failure, QString());
        emit connect_finished(false);
        return;
    }
    logger()->info("Connected to {}", connection->server);
    const Json hello = std::exchange(connection->hello, Json());
    _deliver(connection->id, false,
             [](RemoteClientSession *s) { emit s->connected_changed(true); });
    _send(hello);
    _send(remote::make_list_trackers_message());
    // The reader starts once the login is out: an answer to the hello (a version mismatch,
    // say) cannot end the connection between the two lines.
    connection->settle(Connection::Stage::Installed);
    emit connect_finished(true);
}

void RemoteClientSession::disconnect() {
    _disconnect(_shared, nullptr);
}

void RemoteClientSession::_disconnect(const std::shared_ptr<Shared> &shared,
                                      const std::shared_ptr<Connection> &only) {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Connection> abandoned;
    bool was_connected = false;
    bool was_authenticated = false;
    {
        std::lock_guard guard(shared->lock);
        if (shared->disconnecting || (only && shared->connection != only)) {
            return;
        }
        shared->disconnecting = true;
        if (!only) {
            abandoned = std::move(shared->pending);
            shared->pending.reset();
        }
        was_connected = shared->connection != nullptr || shared->reader_running;
        shared->reader_running = false;
        connection = std::move(shared->connection);
        shared->connection.reset();
        was_authenticated = std::exchange(shared->authenticated, false);
    }
    if (abandoned) {
        abandoned->abandon();
    }
    if (connection) {
        // A connection that ends before its reader was let go (its login failed to send)
        // never starts reading.
        connection->settle(Connection::Stage::Abandoned);
        // Ends a read or wait of the connection's thread (end of stream) and any write.
        if (const Connection::Result shut = connection->shut_down(); !shut.ok()) {
            logger()->debug("Error shutting down socket: {}", shut.reason);
        }
        connection->wake(); // a reader that waits for the session's thread, too
        if (t_reader_connection != connection.get() && !connection->worker.stop(kReaderWait)) {
            logger()->debug("Reader thread still running after disconnect; leaving it");
        }
    }
    {
        std::lock_guard guard(shared->lock);
        shared->disconnecting = false;
    }
    const std::uint64_t id = connection ? connection->id : 0;
    if (was_authenticated) {
        _emit(shared, id, false,
              [](RemoteClientSession *s) { emit s->authenticated_changed(false); });
    }
    if (was_connected) {
        _emit(shared, id, true, [](RemoteClientSession *s) { emit s->connected_changed(false); });
    }
}

void RemoteClientSession::select_tracker(const QString &tracker_name) {
    _send(remote::make_select_tracker_message(sv::utf8::encode(tracker_name)));
}

void RemoteClientSession::send_tracker_move(double nx, double ny) {
    _send_line(remote::encode_tracker_move_line(nx, ny));
}

void RemoteClientSession::send_tracker_rise(qint64 delta_dmx) {
    _send(remote::make_tracker_rise_message(delta_dmx));
}

void RemoteClientSession::set_video_subscribe(int udp_port, bool enabled, const QString &zone_id) {
    _send(remote::make_video_subscribe_message(udp_port, enabled, sv::utf8::encode(zone_id)));
}

void RemoteClientSession::_send(const Json &message) {
    std::string line;
    try {
        line = remote::encode_line(message);
    } catch (const std::exception &e) {
        // A value without a JSON form: a fault of the message's builder.
        logger()->warn("Message not sent: {}", e.what());
        return;
    }
    _send_line(std::move(line));
}

void RemoteClientSession::_send_line(std::string line) {
    std::shared_ptr<Connection> connection;
    std::chrono::milliseconds timeout = kDefaultWriteTimeout;
    {
        std::lock_guard guard(_shared->lock);
        connection = _shared->connection;
        timeout = _shared->write_timeout;
    }
    if (!connection) {
        return;
    }

    // What the socket cannot take now waits for the connection's thread, which writes it as the
    // server reads and reports a server that stops reading.
    const Connection::Result sent = connection->send(line, timeout);
    if (sent.ok()) {
        return;
    }
    logger()->debug("_send failed: {}", sent.reason);
    _fail(_shared, connection,
          QStringLiteral("Send failed: ") + QString::fromStdString(sent.reason));
}

void RemoteClientSession::_fail(const std::shared_ptr<Shared> &shared,
                                const std::shared_ptr<Connection> &connection,
                                const QString &text) {
    logger()->warn("Connection to {} lost: {}", connection->server, sv::log::escaped(text));
    _emit(shared, connection->id, false,
          [text](RemoteClientSession *s) { emit s->error(text, QString()); });
    _disconnect(shared, connection);
}

void RemoteClientSession::_emit(const std::shared_ptr<Shared> &shared, std::uint64_t connection_id,
                                bool ends_connection, Emission emission) {
    RemoteClientSession *owner = nullptr;
    if (t_reader_connection == nullptr) {
        std::shared_lock gate(shared->gate);
        if (shared->owner != nullptr && QThread::currentThread() == shared->owner->thread()) {
            owner = shared->owner; // only this thread destroys it, and it is busy here
        }
    }
    if (owner != nullptr) {
        owner->_deliver(connection_id, ends_connection, emission);
        return;
    }
    shared->messages.push_signal(connection_id, ends_connection, std::move(emission));
}

bool RemoteClientSession::_deliver_turn() {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryTurn;
    _turn_deadline = deadline;
    while (std::optional<client_app::ServerMessageQueue::Message> relayed =
               _shared->messages.take_one()) {
        _state_promised = false;
        _delivering_state = relayed->server_state;
        if (relayed->server_state) {
            _deliver(relayed->connection_id, false, [&relayed](RemoteClientSession *s) {
                emit s->server_state_received(relayed->state);
            });
        } else {
            _deliver(relayed->connection_id, relayed->ends_connection, relayed->emission);
        }
        _delivering_state = false;
        // A state that was told another follows gets it in this turn, and the session's own
        // signals (a connection made, failed or lost) are never split up: only the server's
        // messages can come in floods.
        if (!_state_promised && std::chrono::steady_clock::now() >= deadline &&
            _shared->messages.next_is_from_server()) {
            return true;
        }
    }
    return false;
}

bool RemoteClientSession::server_state_follows() const {
    if (!_delivering_state || std::chrono::steady_clock::now() >= _turn_deadline) {
        return false;
    }
    const std::optional<std::uint64_t> next = _shared->messages.next_state_connection();
    if (!next) {
        return false;
    }
    {
        std::lock_guard guard(_shared->lock);
        if (*next != _shared->latest_id || *next == _shared->ended_id) {
            return false; // it will be dropped
        }
    }
    _state_promised = true;
    return true;
}

void RemoteClientSession::_deliver(std::uint64_t connection_id, bool ends_connection,
                                   const Emission &emission) {
    if (connection_id != 0) {
        std::lock_guard guard(_shared->lock);
        if (connection_id != _shared->latest_id || connection_id == _shared->ended_id) {
            return; // a late signal of a connection that is over
        }
        if (ends_connection) {
            _shared->ended_id = connection_id;
        }
    }
    emission(this);
}

void RemoteClientSession::_reader_loop(const std::shared_ptr<Shared> &shared,
                                       const std::shared_ptr<Connection> &connection) {
    using Kind = Connection::Result::Kind;
    const auto running = [&]() {
        std::lock_guard guard(shared->lock);
        return shared->reader_running && shared->connection == connection;
    };
    // A reader that waits for this session's thread is woken through its connection.
    const std::function<void()> wake_reader = [weak = std::weak_ptr<Connection>(connection)] {
        if (const std::shared_ptr<Connection> waiting = weak.lock()) {
            waiting->wake();
        }
    };
    const auto paused = [&] { return shared->messages.reader_paused() && running(); };
    std::string line;
    while (running()) {
        // While the session's thread is behind, nothing more is read: the server's lines wait
        // in the socket, and what waits to be sent is still written.
        Connection::Result read;
        if (shared->messages.reader_must_wait(wake_reader)) {
            read = connection->write_while(paused);
        }
        if (read.ok()) {
            read = connection->next_line(line);
        }
        if (read.kind == Kind::ReadFailed || read.kind == Kind::WriteFailed) {
            const bool reading = read.kind == Kind::ReadFailed;
            if (reading) {
                logger()->debug("_reader_loop readline raised: {}", read.reason);
            } else {
                logger()->debug("_send failed: {}", read.reason);
            }
            bool report = false;
            {
                std::lock_guard guard(shared->lock);
                report = !shared->disconnecting && shared->connection == connection;
            }
            if (report) {
                _fail(shared, connection,
                      QString(reading ? "Read failed: " : "Send failed: ") +
                          QString::fromStdString(read.reason));
            } else {
                _disconnect(shared, connection);
            }
            break;
        }
        if (read.kind == Kind::Ended) {
            logger()->debug("_reader_loop: EOF from server (readline returned empty)");
            bool server_ended = false;
            {
                std::lock_guard guard(shared->lock);
                server_ended = !shared->disconnecting && shared->connection == connection;
            }
            // The end of a connection the session closes itself is told by whoever closed it.
            if (server_ended) {
                logger()->warn("Connection to {} lost: the server closed the connection",
                               connection->server);
            }
            _disconnect(shared, connection);
            break;
        }
        const std::optional<Json> message = remote::decode_line(line);
        if (!message) {
            continue;
        }
        try {
            Incoming{shared, connection, line.size()}.dispatch(*message);
        } catch (const std::exception &e) {
            logger()->error("_handle_message raised: {}",
                            sv::log::escaped(std::string_view(e.what())));
        }
    }
}

// --- The server's messages, on the connection's thread --------------------------------------

void RemoteClientSession::Incoming::dispatch(const Json &msg) const {
    using Handler = void (Incoming::*)(const Json &) const;
    static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
        {remote::MessageType::HELLO, &Incoming::on_hello},
        {remote::MessageType::TRACKER_LIST, &Incoming::on_tracker_list},
        {remote::MessageType::SERVER_STATE, &Incoming::on_server_state},
        {remote::MessageType::ACK, &Incoming::on_ack},
        {remote::MessageType::ERROR, &Incoming::on_error},
    };
    const Json *type = member(msg, "type");
    if (type == nullptr) {
        return;
    }
    const std::string kind =
        sv::utf8::encode(sv::utf8::trim(sv::values::qwire_text(*type)).toLower());
    for (const auto &[name, handler] : kHandlers) {
        if (kind == name) {
            (this->*handler)(msg);
            return;
        }
    }
}

void RemoteClientSession::Incoming::on_hello(const Json &msg) const {
    const Json *protocol = member(msg, "protocol_version");
    qint64 protocol_version = 0;
    if (protocol != nullptr && sv::values::truth(*protocol)) {
        const auto parsed = sv::values::to_int(*protocol);
        if (!parsed) {
            // The server's fault, said as such: the rest of this hello is ignored and the
            // connection stays.
            logger()->error(
                "Ignoring the server's hello: protocol_version is not an integer: {}",
                sv::log::escaped(sv::log::capped(sv::values::repr(sv::values::wire_text(*protocol)),
                                                 sv::log::kMaxQuotedBytes)));
            return;
        }
        protocol_version = *parsed;
    }
    const QString app_version = sv::values::wire_text_of(member(msg, "app_version"));
    {
        std::lock_guard guard(shared->lock);
        if (shared->connection != connection) {
            return;
        }
        shared->server_protocol_version = protocol_version;
        shared->server_app_version = sv::utf8::encode(app_version);
    }
    logger()->info("Server HELLO received, protocol_version={} app_version={}", protocol_version,
                   app_version.isEmpty()
                       ? std::string("?")
                       : sv::log::capped(sv::log::escaped(app_version), sv::log::kMaxQuotedBytes));
    const std::string app = sv::utf8::encode(app_version);
    if (!app.empty() && !remote::app_versions_compatible(app, APP_VERSION)) {
        const QString text = sv::utf8::qstr(remote::version_mismatch_message(APP_VERSION, app));
        logger()->warn("Closing the connection to {}: {}", connection->server,
                       sv::log::capped(sv::log::escaped(text), sv::log::kMaxQuotedBytes));
        relay([text](RemoteClientSession *s) {
            emit s->error(text, QString::fromLatin1(remote::ErrorCode::VERSION_MISMATCH));
        });
        _disconnect(shared, connection);
    }
}

void RemoteClientSession::Incoming::on_tracker_list(const Json &msg) const {
    QStringList names;
    const Json *trackers = member(msg, "trackers");
    if (trackers != nullptr && trackers->is_array()) {
        for (const Json &entry : *trackers) {
            const QString name = sv::values::wire_text_of(&entry).trimmed();
            if (!name.isEmpty()) {
                names.append(name);
            }
        }
    }
    relay([names](RemoteClientSession *s) { emit s->trackers_received(names); });
}

void RemoteClientSession::Incoming::on_server_state(const Json &msg) const {
    // The Qt form is built whole first: no copy of its values may outlive the hand-over on this
    // thread (Qt's reference counts are invisible to the race detector).
    QVariantMap state = sv::values::to_qvariant(msg).toMap();
    shared->messages.push_state(connection->id, line_bytes, std::move(state));
}

void RemoteClientSession::Incoming::on_ack(const Json &msg) const {
    const Json *message = member(msg, "message");
    const QString text = message ? sv::values::qwire_text(*message).trimmed().toLower() : QString();
    if (text != QLatin1String("hello")) {
        return;
    }
    bool was_authenticated = true;
    {
        std::lock_guard guard(shared->lock);
        if (shared->connection == connection) {
            was_authenticated = std::exchange(shared->authenticated, true);
        }
    }
    if (!was_authenticated) {
        // Told as the session's thread takes it in: a login of a connection that has ended by
        // then is no login.
        relay([server = connection->server](RemoteClientSession *s) {
            logger()->info("Logged in to {}", server);
            emit s->authenticated_changed(true);
        });
    }
}

void RemoteClientSession::Incoming::on_error(const Json &msg) const {
    const Json *message = member(msg, "message");
    const Json *code = member(msg, "code");
    // A message that is absent or null says nothing: the generic text stands in for it.
    const QString text = message == nullptr || message->is_null()
                             ? QStringLiteral("Remote host error")
                             : sv::values::qwire_text(*message);
    const QString code_text =
        code == nullptr || code->is_null() ? QString() : sv::values::qwire_text(*code);
    logger()->warn("Server error, code {}: {}", quoted(code_text), quoted(text));
    relay([text, code_text](RemoteClientSession *s) { emit s->error(text, code_text); });
}

} // namespace sv
