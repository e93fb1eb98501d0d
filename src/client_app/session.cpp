#include "session.h"

#include "core/app_paths.h"
#include "core/json_util.h"
#include "core/logging.h"
#include "internal/relay_queue.h"
#include "internal/unique_fd.h"

#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace sv {

namespace {

using remote::Json;
using Clock = std::chrono::steady_clock;

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("client_app.session");
    return instance;
}

constexpr auto kReaderWait = std::chrono::milliseconds(400);
constexpr double kDefaultWriteTimeout = 2.0;

// The connection whose reader runs on this thread, if any: a disconnect called there must not
// wait for itself.
thread_local const void *t_reader_connection = nullptr;

std::string os_error_text(int error) {
    return std::strerror(error);
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

Clock::time_point deadline_after(double seconds) {
    const double bounded = std::clamp(seconds, 0.0, 24.0 * 3600);
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

struct AddrInfoDeleter {
    void operator()(addrinfo *info) const { ::freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Name lookup bounded by the connect time-out: a resolver that hangs is left behind on its
// own thread, which only touches the state it shares with this call.
AddrInfoPtr resolve(const std::string &host, int port, Clock::time_point deadline,
                    std::string &failure) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
        return AddrInfoPtr(found);
    }
    struct Lookup {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        int rc = 0;
        int error = 0;
        addrinfo *found = nullptr;
        ~Lookup() {
            if (found != nullptr) {
                ::freeaddrinfo(found);
            }
        }
    };
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    try {
        std::thread([lookup, host, service, hints] {
            addrinfo *result = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            const int error = errno;
            std::lock_guard guard(lookup->lock);
            lookup->rc = rc;
            lookup->error = error;
            lookup->found = result;
            lookup->done = true;
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        failure = e.what();
        return nullptr;
    }
    std::unique_lock guard(lookup->lock);
    if (!lookup->done_cv.wait_until(guard, deadline, [&] { return lookup->done; })) {
        failure = "name lookup timed out";
        return nullptr;
    }
    if (lookup->rc != 0) {
        failure = lookup->rc == EAI_SYSTEM ? os_error_text(lookup->error)
                                           : std::string(gai_strerror(lookup->rc));
        return nullptr;
    }
    return AddrInfoPtr(std::exchange(lookup->found, nullptr));
}

// One connect attempt with its own time-out; the socket comes back blocking, with no-delay.
client_app::UniqueFd connect_one(const addrinfo &address, double timeout_s, std::string &failure) {
    client_app::UniqueFd fd(::socket(address.ai_family,
                                     address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                     address.ai_protocol));
    if (!fd.valid()) {
        failure = os_error_text(errno);
        return {};
    }
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            failure = os_error_text(errno);
            return {};
        }
        const auto deadline = deadline_after(timeout_s);
        for (;;) {
            pollfd watched{fd.get(), POLLOUT, 0};
            const int ready = ::poll(&watched, 1, remaining_ms(deadline));
            if (ready > 0) {
                break;
            }
            if (ready == 0) {
                failure = "timed out";
                return {};
            }
            if (errno != EINTR) {
                failure = os_error_text(errno);
                return {};
            }
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            failure = os_error_text(error);
            return {};
        }
    }
    const int one = 1;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || flags < 0 ||
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        failure = os_error_text(errno);
        return {};
    }
    return fd;
}

QHostAddress peer_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return {};
    }
    QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
    bool ipv4 = false;
    const quint32 mapped = peer.toIPv4Address(&ipv4);
    return ipv4 ? QHostAddress(mapped) : peer;
}

QString qtext(const Json &value) {
    return sv::json::qtext_form(value);
}

// Text of a loosely typed value: empty when it counts as false.
QString truthy_text(const Json *value) {
    return value != nullptr && sv::json::truth(*value) ? qtext(*value) : QString();
}

const Json *member(const Json &msg, const char *key) {
    const auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
}

} // namespace

// One TCP connection, shared by the session, its reader thread and any send under way; the
// descriptor is closed when the last of them lets go, so none of them ever uses a descriptor
// number that was reused.
struct RemoteClientSession::Connection {
    client_app::UniqueFd fd;
    std::uint64_t id = 0;
    QHostAddress peer;
    std::mutex write_lock; // one line at a time on the wire

    std::mutex done_lock;
    std::condition_variable done_cv;
    bool reader_done = false;

    void mark_reader_done() {
        {
            std::lock_guard guard(done_lock);
            reader_done = true;
        }
        done_cv.notify_all();
    }
    bool wait_reader_done(std::chrono::milliseconds limit) {
        std::unique_lock guard(done_lock);
        return done_cv.wait_for(guard, limit, [this] { return reader_done; });
    }
};

// The session's state. Reader threads hold it too, so a reader that outlives its session
// still has valid state to look at; it finds `owner` null and emits nothing.
struct RemoteClientSession::Shared {
    std::mutex lock; // the session's lock: never held during I/O, waits or emissions
    std::shared_ptr<Connection> connection;
    bool reader_running = false;
    bool disconnecting = false;
    bool authenticated = false;
    qint64 server_protocol_version = 0;
    QString server_app_version;
    double write_timeout = kDefaultWriteTimeout;
    std::uint64_t next_id = 0;
    std::uint64_t latest_id = 0; // the newest connection
    std::uint64_t ended_id = 0;  // the connection whose end the receivers have been told

    // Signals raised off the session's thread, waiting for delivery on it.
    struct Relayed {
        std::uint64_t connection_id = 0;
        bool ends_connection = false;
        Emission emission;
    };
    client_app::RelayQueue<Relayed> relay;

    std::shared_mutex gate; // held shared while the owner's thread is looked up
    RemoteClientSession *owner = nullptr;
};

RemoteClientSession::RemoteClientSession(QObject *parent)
    : QObject(parent)
    , _shared(std::make_shared<Shared>()) {
    _shared->owner = this;
    _relay_notifier = _shared->relay.attach([this](Shared::Relayed &relayed) {
        _deliver(relayed.connection_id, relayed.ends_connection, relayed.emission);
    });
    if (!_relay_notifier) {
        logger()->error("Cannot relay reader signals: {}", os_error_text(errno));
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
    return _shared->server_app_version;
}

QHostAddress RemoteClientSession::peer_address() const {
    std::lock_guard guard(_shared->lock);
    return _shared->connection ? _shared->connection->peer : QHostAddress();
}

void RemoteClientSession::set_write_timeout(double seconds) {
    std::lock_guard guard(_shared->lock);
    _shared->write_timeout = seconds;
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
    if (is_connected()) {
        return true;
    }

    const auto connect_failed = [this](const std::string &failure) {
        _emit(_shared, 0, false, [text = QString::fromStdString(failure)](RemoteClientSession *s) {
            emit s->error(QStringLiteral("Connect failed: ") + text, QString());
        });
        return false;
    };
    if (port < 0 || port > 65535) {
        return connect_failed("port must be 0-65535");
    }
    std::string failure;
    const auto deadline = deadline_after(timeout_s);
    const AddrInfoPtr addresses = resolve(target.toStdString(), port, deadline, failure);
    if (!addresses) {
        return connect_failed(failure);
    }
    client_app::UniqueFd fd;
    for (const addrinfo *address = addresses.get(); address != nullptr && !fd.valid();
         address = address->ai_next) {
        fd = connect_one(*address, timeout_s, failure);
    }
    if (!fd.valid()) {
        return connect_failed(failure);
    }

    auto connection = std::make_shared<Connection>();
    connection->peer = peer_of(fd.get());
    connection->fd = std::move(fd);
    {
        std::lock_guard guard(_shared->lock);
        connection->id = ++_shared->next_id;
        _shared->connection = connection;
        _shared->reader_running = true;
        _shared->authenticated = false;
        _shared->latest_id = connection->id;
    }
    try {
        std::thread([shared = _shared, connection] { _reader_loop(shared, connection); }).detach();
    } catch (const std::system_error &e) {
        {
            std::lock_guard guard(_shared->lock);
            _shared->connection.reset();
            _shared->reader_running = false;
        }
        return connect_failed(e.what());
    }

    _emit(_shared, connection->id, false,
          [](RemoteClientSession *s) { emit s->connected_changed(true); });
    _send(remote::make_hello_message("client", sv::json::utf8(password),
                                     sv::json::utf8(operator_name)));
    _send(remote::make_list_trackers_message());
    return true;
}

void RemoteClientSession::disconnect() {
    _disconnect(_shared, nullptr);
}

void RemoteClientSession::_disconnect(const std::shared_ptr<Shared> &shared,
                                      const std::shared_ptr<Connection> &only) {
    std::shared_ptr<Connection> connection;
    bool was_connected = false;
    bool was_authenticated = false;
    {
        std::lock_guard guard(shared->lock);
        if (shared->disconnecting || (only && shared->connection != only)) {
            return;
        }
        shared->disconnecting = true;
        was_connected = shared->connection != nullptr || shared->reader_running;
        shared->reader_running = false;
        connection = std::move(shared->connection);
        shared->connection.reset();
        was_authenticated = std::exchange(shared->authenticated, false);
    }
    if (connection) {
        // Ends a read blocked on the reader thread (end of stream) and any write under way.
        if (::shutdown(connection->fd.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
            logger()->debug("Error shutting down socket: {}", os_error_text(errno));
        }
        if (t_reader_connection != connection.get() && !connection->wait_reader_done(kReaderWait)) {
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
    _send(remote::make_select_tracker_message(sv::json::utf8(tracker_name)));
}

void RemoteClientSession::send_tracker_move(double nx, double ny) {
    _send(remote::make_tracker_move_message(nx, ny));
}

void RemoteClientSession::send_tracker_rise(int delta_dmx) {
    _send(remote::make_tracker_rise_message(delta_dmx));
}

void RemoteClientSession::set_video_subscribe(int udp_port, bool enabled, const QString &zone_id) {
    _send(remote::make_video_subscribe_message(udp_port, enabled, sv::json::utf8(zone_id)));
}

void RemoteClientSession::_send(const Json &message) {
    std::string line;
    try {
        line = remote::encode_line(message);
    } catch (const std::exception &e) {
        // Only a non-finite move coordinate gets here; JSON has no form for it.
        logger()->warn("Message not sent: {}", e.what());
        return;
    }
    std::shared_ptr<Connection> connection;
    double timeout_s = kDefaultWriteTimeout;
    {
        std::lock_guard guard(_shared->lock);
        connection = _shared->connection;
        timeout_s = _shared->write_timeout;
    }
    if (!connection) {
        return;
    }

    std::string failure;
    {
        std::lock_guard writing(connection->write_lock);
        const auto deadline = deadline_after(timeout_s);
        std::size_t offset = 0;
        while (offset < line.size() && failure.empty()) {
            const ssize_t sent = ::send(connection->fd.get(), line.data() + offset,
                                        line.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) {
                offset += static_cast<std::size_t>(sent);
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                failure = os_error_text(errno);
                break;
            }
            // The server is not reading: wait for room, but never past the write bound.
            pollfd watched{connection->fd.get(), POLLOUT, 0};
            const int ready = ::poll(&watched, 1, remaining_ms(deadline));
            if (ready == 0) {
                failure = "write timed out";
            } else if (ready < 0 && errno != EINTR) {
                failure = os_error_text(errno);
            }
        }
    }
    if (failure.empty()) {
        return;
    }
    logger()->debug("_send failed: {}", failure);
    _emit(_shared, connection->id, false,
          [text = QString::fromStdString(failure)](RemoteClientSession *s) {
              emit s->error(QStringLiteral("Send failed: ") + text, QString());
          });
    _disconnect(_shared, connection);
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
    shared->relay.push({connection_id, ends_connection, std::move(emission)});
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
    t_reader_connection = connection.get();
    std::string buffer;
    std::size_t start = 0;   // first byte of the next line in buffer
    std::size_t scanned = 0; // bytes after start known to hold no line feed
    std::vector<char> chunk(64 * 1024);

    enum class Read { Line, End, Failed };
    std::string line;
    std::string failure;
    const auto read_line = [&]() {
        for (;;) {
            const std::size_t feed = buffer.find('\n', start + scanned);
            if (feed != std::string::npos) {
                if (feed + 1 - start > remote::MAX_CONTROL_LINE_BYTES) {
                    failure = "control line too long";
                    return Read::Failed;
                }
                line.assign(buffer, start, feed + 1 - start);
                start = feed + 1;
                scanned = 0;
                return Read::Line;
            }
            scanned = buffer.size() - start;
            if (scanned >= remote::MAX_CONTROL_LINE_BYTES) {
                failure = "control line too long";
                return Read::Failed;
            }
            if (start > 0) {
                buffer.erase(0, start);
                start = 0;
            }
            const ssize_t received = ::recv(connection->fd.get(), chunk.data(), chunk.size(), 0);
            if (received < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failure = os_error_text(errno);
                return Read::Failed;
            }
            if (received == 0) {
                if (buffer.empty()) {
                    return Read::End;
                }
                line = std::move(buffer); // the last line, without its line feed
                buffer.clear();
                scanned = 0;
                return Read::Line;
            }
            buffer.append(chunk.data(), static_cast<std::size_t>(received));
        }
    };

    for (;;) {
        {
            std::lock_guard guard(shared->lock);
            if (!shared->reader_running || shared->connection != connection) {
                break;
            }
        }
        const Read result = read_line();
        if (result == Read::Failed) {
            logger()->debug("_reader_loop readline raised: {}", failure);
            bool report = false;
            {
                std::lock_guard guard(shared->lock);
                report = !shared->disconnecting && shared->connection == connection;
            }
            if (report) {
                _emit(shared, connection->id, false,
                      [text = QString::fromStdString(failure)](RemoteClientSession *s) {
                          emit s->error(QStringLiteral("Read failed: ") + text, QString());
                      });
            }
            _disconnect(shared, connection);
            break;
        }
        if (result == Read::End) {
            logger()->debug("_reader_loop: EOF from server (readline returned empty)");
            _disconnect(shared, connection);
            break;
        }
        const std::optional<Json> message = remote::decode_line(line);
        if (!message) {
            continue;
        }
        try {
            _handle_message(shared, connection, *message);
        } catch (const std::exception &e) {
            logger()->error("_handle_message raised: {}", e.what());
        }
    }
    connection->mark_reader_done();
}

void RemoteClientSession::_handle_message(const std::shared_ptr<Shared> &shared,
                                          const std::shared_ptr<Connection> &connection,
                                          const Json &msg) {
    const Json *type = member(msg, "type");
    const std::string kind =
        type ? QString::fromStdString(sv::json::trim(sv::json::text_form(*type)))
                   .toLower()
                   .toStdString()
             : std::string();
    const std::uint64_t id = connection->id;

    if (kind == remote::MessageType::HELLO) {
        const Json *protocol = member(msg, "protocol_version");
        qint64 protocol_version = 0;
        if (protocol != nullptr && sv::json::truth(*protocol)) {
            const auto parsed = sv::json::to_int(*protocol);
            if (!parsed) {
                throw remote::ProtocolError("invalid literal for protocol_version: " +
                                            sv::json::repr(sv::json::text_form(*protocol)));
            }
            protocol_version = *parsed;
        }
        const QString app_version = truthy_text(member(msg, "app_version"));
        {
            std::lock_guard guard(shared->lock);
            if (shared->connection != connection) {
                return;
            }
            shared->server_protocol_version = protocol_version;
            shared->server_app_version = app_version;
        }
        logger()->info("Server HELLO received, protocol_version={} app_version={}",
                       protocol_version, app_version.isEmpty() ? QStringLiteral("?") : app_version);
        const std::string app = sv::json::utf8(app_version);
        if (!app.empty() && !remote::app_versions_compatible(app, APP_VERSION)) {
            const QString text = sv::json::qstr(remote::version_mismatch_message(APP_VERSION, app));
            _emit(shared, id, false, [text](RemoteClientSession *s) {
                emit s->error(text, QString::fromLatin1(remote::ErrorCode::VERSION_MISMATCH));
            });
            _disconnect(shared, connection);
        }
    } else if (kind == remote::MessageType::TRACKER_LIST) {
        QStringList names;
        const Json *trackers = member(msg, "trackers");
        if (trackers != nullptr && trackers->is_array()) {
            for (const Json &entry : *trackers) {
                const QString name = truthy_text(&entry).trimmed();
                if (!name.isEmpty()) {
                    names.append(name);
                }
            }
        }
        _emit(shared, id, false,
              [names](RemoteClientSession *s) { emit s->trackers_received(names); });
    } else if (kind == remote::MessageType::SERVER_STATE) {
        const QVariantMap state = sv::json::to_qvariant(msg).toMap();
        _emit(shared, id, false,
              [state](RemoteClientSession *s) { emit s->server_state_received(state); });
    } else if (kind == remote::MessageType::ACK) {
        const Json *message = member(msg, "message");
        const QString text = message ? qtext(*message).trimmed().toLower() : QString();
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
            _emit(shared, id, false,
                  [](RemoteClientSession *s) { emit s->authenticated_changed(true); });
        }
    } else if (kind == remote::MessageType::ERROR) {
        const Json *message = member(msg, "message");
        const Json *code = member(msg, "code");
        const QString text = message ? qtext(*message) : QStringLiteral("Remote host error");
        const QString code_text = code == nullptr || code->is_null() ? QString() : qtext(*code);
        _emit(shared, id, false,
              [text, code_text](RemoteClientSession *s) { emit s->error(text, code_text); });
    }
}

} // namespace sv
