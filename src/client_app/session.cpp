#include "session.h"

#include "core/app_paths.h"
#include "core/json_util.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/platform/sockets.h"
#include "core/platform/stoppable_worker.h"
#include "core/platform/unique_fd.h"
#include "core/platform/wake_signal.h"
#include "core/relay_queue.h"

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
// Messages the server has not taken yet: past this, sending fails at once instead of waiting
// for the write time-out (a message is small; only a server that stopped reading gets here).
constexpr std::size_t kMaxWaitingSendBytes = 4 * remote::MAX_CONTROL_LINE_BYTES;
// Messages read but not yet delivered on the session's thread: past either bound the reader
// reads no further (the server's lines wait in the socket) until half of them are delivered.
constexpr std::size_t kMaxRelayedMessages = 64;
constexpr std::size_t kMaxRelayedBytes = 2 * 1024 * 1024;
// How long one turn of the session's event loop delivers relayed messages before it lets
// other events (painting, input, timers) run.
constexpr auto kDeliveryTurn = std::chrono::milliseconds(2);

// The connection whose reader runs on this thread, if any: a disconnect called there must not
// wait for itself.
thread_local const void *t_reader_connection = nullptr;

std::string os_error_text(int error) {
    return std::strerror(error);
}

// Milliseconds to wait for `deadline`, rounded up so that a wait never ends just before it.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

Clock::time_point deadline_after(double seconds) {
    const double bounded = std::clamp(seconds, 0.0, 24.0 * 3600);
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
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

const Json *member(const Json &msg, const char *key) {
    const auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
}

} // namespace

// One TCP connection, from the attempt to make it until the last of its users lets go: the
// session, the connection's own thread and any send under way share it, and its descriptor is
// closed only then, so none of them ever uses a descriptor number that was reused.
struct RemoteClientSession::Connection {
    std::uint64_t id = 0;
    // Wakes the connection's thread: an abandoned attempt, or lines waiting to be written.
    platform::WakeSignal wake;
    // Built with the attempt; taken by the session's thread when the connection stands.
    Json hello;

    // Set by the connection's thread before it announces the connection; read-only after.
    platform::UniqueFd fd;
    QHostAddress peer;

    // From the start of the attempt until the session takes the connection, or abandons it.
    enum class Stage { Connecting, Installed, Abandoned };
    std::mutex stage_lock;
    std::condition_variable stage_cv;
    Stage stage = Stage::Connecting;
    // The name lookup's outcome (under stage_lock).
    bool lookup_done = false;
    int lookup_rc = 0;
    int lookup_errno = 0;
    addrinfo *lookup_found = nullptr;

    // What the socket has not taken yet, oldest first (under write_lock). Each line must be
    // written before its deadline.
    struct Waiting {
        std::string line;
        std::size_t written = 0;
        Clock::time_point deadline;
    };
    std::mutex write_lock;
    std::deque<Waiting> waiting;
    std::size_t waiting_bytes = 0;
    bool write_failed = false;

    // The connection's thread: it makes the connection, then reads it.
    platform::StoppableWorker worker;

    // Messages of this connection relayed to the session's thread and not yet taken there, and
    // the size of their lines (under backlog_lock).
    std::mutex backlog_lock;
    std::size_t backlog_messages = 0;
    std::size_t backlog_bytes = 0;
    bool reader_paused = false;

    ~Connection() {
        if (lookup_found != nullptr) {
            ::freeaddrinfo(lookup_found);
        }
    }

    void signal_wake() { wake.signal(); }
    // Ends the wait of the connection's thread, unless it has ended already.
    void settle(Stage next) {
        {
            std::lock_guard guard(stage_lock);
            if (stage != Stage::Connecting) {
                return;
            }
            stage = next;
        }
        stage_cv.notify_all();
    }
    // The attempt is given up: its thread stops waiting, also in a connect.
    void abandon() {
        settle(Stage::Abandoned);
        signal_wake();
    }
    bool abandoned() {
        std::lock_guard guard(stage_lock);
        return stage == Stage::Abandoned;
    }
    // Connection's thread: waits until the session takes the connection or abandons it.
    bool wait_installed() {
        std::unique_lock guard(stage_lock);
        stage_cv.wait(guard, [this] { return stage != Stage::Connecting; });
        return stage == Stage::Installed;
    }

    // Reader thread: one more message waits for the session's thread.
    void add_backlog(std::size_t bytes) {
        std::lock_guard guard(backlog_lock);
        ++backlog_messages;
        backlog_bytes += bytes;
    }
    // Reader thread: true (and the reader counts as paused) when too much waits to read on.
    bool pause_reader() {
        std::lock_guard guard(backlog_lock);
        reader_paused =
            backlog_messages >= kMaxRelayedMessages || backlog_bytes >= kMaxRelayedBytes;
        return reader_paused;
    }
    bool reader_is_paused() {
        std::lock_guard guard(backlog_lock);
        return reader_paused;
    }
    // Session's thread: a message was taken; wakes a paused reader once half the bound is free.
    void release_backlog(std::size_t bytes) {
        bool resume = false;
        {
            std::lock_guard guard(backlog_lock);
            --backlog_messages;
            backlog_bytes -= bytes;
            resume = reader_paused && backlog_messages <= kMaxRelayedMessages / 2 &&
                     backlog_bytes <= kMaxRelayedBytes / 2;
            if (resume) {
                reader_paused = false;
            }
        }
        if (resume) {
            signal_wake();
        }
    }
};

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
    double write_timeout = kDefaultWriteTimeout;
    std::uint64_t next_id = 0;
    std::uint64_t latest_id = 0; // the newest connection
    std::uint64_t ended_id = 0;  // the connection whose end the receivers have been told

    // Signals raised off the session's thread, waiting for delivery on it.
    struct Relayed {
        std::uint64_t connection_id = 0;
        bool ends_connection = false;
        bool server_state = false;
        Emission emission;
        // A message of the server: the backlog it counts in, and its line's size (never 0).
        std::weak_ptr<Connection> backlog;
        std::size_t line_bytes = 0;
        bool from_server() const { return line_bytes != 0; }
    };
    RelayQueue<Relayed> relay;

    std::shared_mutex gate; // held shared while the owner's thread is looked up
    RemoteClientSession *owner = nullptr;
};

namespace {

// Name lookup on the connection's thread, bounded by the connect time-out: a resolver that
// hangs is left behind on a thread of its own, which only touches the connection's lookup
// fields. Abandoning the attempt ends the wait at once.
template <class Conn>
addrinfo *resolve(const std::shared_ptr<Conn> &connection, const std::string &host, int port,
                  Clock::time_point deadline, std::string &failure) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
        return found;
    }
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    try {
        std::thread([connection, host, service, hints] {
            addrinfo *result = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            const int error = errno;
            {
                std::lock_guard guard(connection->stage_lock);
                connection->lookup_rc = rc;
                connection->lookup_errno = error;
                connection->lookup_found = result;
                connection->lookup_done = true;
            }
            connection->stage_cv.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        failure = e.what();
        return nullptr;
    }
    std::unique_lock guard(connection->stage_lock);
    const bool ended = connection->stage_cv.wait_until(guard, deadline, [&] {
        return connection->lookup_done || connection->stage == Conn::Stage::Abandoned;
    });
    if (!connection->lookup_done) {
        if (ended) {
            return nullptr; // abandoned
        }
        failure = "looking up " + sv::json::repr(host) + " timed out";
        return nullptr;
    }
    if (connection->lookup_rc != 0) {
        const std::string reason = connection->lookup_rc == EAI_SYSTEM
                                       ? os_error_text(connection->lookup_errno)
                                       : std::string(gai_strerror(connection->lookup_rc));
        failure = "cannot resolve the host name " + sv::json::repr(host) + ": " + reason;
        return nullptr;
    }
    return std::exchange(connection->lookup_found, nullptr);
}

// One connect attempt with its own time-out, which waking `wake` cuts short. The socket comes
// back non-blocking, with no-delay.
platform::UniqueFd connect_one(const addrinfo &address, double timeout_s, int wake,
                               std::string &failure) {
    platform::UniqueFd fd = platform::open_socket(address.ai_family, address.ai_socktype,
                                                  address.ai_protocol, platform::Blocking::no);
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
            pollfd watched[2] = {{fd.get(), POLLOUT, 0}, {wake, POLLIN, 0}};
            const int ready = ::poll(watched, 2, remaining_ms(deadline));
            if (ready > 0 && watched[1].revents != 0) {
                failure = "abandoned";
                return {};
            }
            if (ready > 0) {
                break;
            }
            if (ready == 0) {
                if (Clock::now() < deadline) {
                    continue;
                }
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
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        failure = os_error_text(errno);
        return {};
    }
    return fd;
}

// Writes what waits, as far as the socket takes it now, and enforces the write deadline.
// False with the failure's text when writing failed; the connection then takes no more.
template <class Conn> bool flush_waiting(Conn &connection, std::string &failure) {
    std::lock_guard writing(connection.write_lock);
    if (connection.write_failed) {
        failure = "an earlier write failed";
        return false;
    }
    while (!connection.waiting.empty()) {
        auto &head = connection.waiting.front();
        const ssize_t sent =
            platform::send_no_sigpipe(connection.fd.get(), head.line.data() + head.written,
                                      head.line.size() - head.written, MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            failure = os_error_text(errno);
            break;
        }
        head.written += static_cast<std::size_t>(sent);
        if (head.written == head.line.size()) {
            connection.waiting_bytes -= head.line.size();
            connection.waiting.pop_front();
        }
    }
    if (failure.empty() && !connection.waiting.empty() &&
        Clock::now() >= connection.waiting.front().deadline) {
        failure = "write timed out";
    }
    if (failure.empty()) {
        return true;
    }
    connection.write_failed = true;
    return false;
}

} // namespace

RemoteClientSession::RemoteClientSession(QObject *parent)
    : QObject(parent)
    , _shared(std::make_shared<Shared>()) {
    _shared->owner = this;
    _relay_notifier = _shared->relay.attach_turns([this] { return _deliver_turn(); });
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
    return sv::json::qstr(_shared->server_app_version);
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
    {
        std::lock_guard guard(_shared->lock);
        if (_shared->connection || _shared->pending) {
            return true;
        }
    }

    auto connection = std::make_shared<Connection>();
    connection->hello = remote::make_hello_message("client", sv::json::utf8(password),
                                                   sv::json::utf8(operator_name));
    connection->wake = platform::WakeSignal::open();
    std::string failure;
    if (!connection->wake.valid()) {
        failure = os_error_text(connection->wake.error());
    } else {
        {
            std::lock_guard guard(_shared->lock);
            connection->id = ++_shared->next_id;
            _shared->pending = connection;
        }
        const std::error_code thread_error = connection->worker.start(
            [shared = _shared, connection, name = target.toStdString(), port, timeout_s] {
                _connection_thread(shared, connection, name, port, timeout_s);
            });
        if (!thread_error) {
            return true;
        }
        std::lock_guard guard(_shared->lock);
        _shared->pending.reset();
        failure = thread_error.message();
    }
    emit error(QStringLiteral("Connect failed: ") + QString::fromStdString(failure), QString());
    emit connect_finished(false);
    return false;
}

void RemoteClientSession::_connection_thread(const std::shared_ptr<Shared> &shared,
                                             const std::shared_ptr<Connection> &connection,
                                             const std::string &host, int port, double timeout_s) {
    t_reader_connection = connection.get();
    std::string failure;
    platform::UniqueFd fd;
    if (port < 0 || port > 65535) {
        failure = "port must be 0-65535";
    } else if (addrinfo *addresses =
                   resolve(connection, host, port, deadline_after(timeout_s), failure)) {
        for (const addrinfo *address = addresses; address != nullptr && !fd.valid();
             address = address->ai_next) {
            fd = connect_one(*address, timeout_s, connection->wake.fd(), failure);
            if (connection->abandoned()) {
                break;
            }
        }
        ::freeaddrinfo(addresses);
    }
    if (connection->abandoned()) {
        return; // nobody waits for this attempt any more
    }
    if (fd.valid()) {
        connection->peer = peer_of(fd.get());
        connection->fd = std::move(fd);
    }
    _emit(shared, 0, false,
          [connection, text = QString::fromStdString(failure)](RemoteClientSession *s) {
              s->_finish_connect(connection, text);
          });
    if (connection->fd.valid() && connection->wait_installed()) {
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
        if (connection->fd.valid()) {
            _shared->connection = connection;
            _shared->reader_running = true;
            _shared->authenticated = false;
            _shared->latest_id = connection->id;
            stands = true;
        }
    }
    if (!stands) {
        emit error(QStringLiteral("Connect failed: ") + failure, QString());
        emit connect_finished(false);
        return;
    }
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
        if (::shutdown(connection->fd.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
            logger()->debug("Error shutting down socket: {}", os_error_text(errno));
        }
        connection->signal_wake(); // a reader that waits for the session's thread, too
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
    _send(remote::make_select_tracker_message(sv::json::utf8(tracker_name)));
}

void RemoteClientSession::send_tracker_move(double nx, double ny) {
    _send_line(remote::encode_tracker_move_line(nx, ny));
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
        // A value without a JSON form: a fault of the message's builder.
        logger()->warn("Message not sent: {}", e.what());
        return;
    }
    _send_line(std::move(line));
}

void RemoteClientSession::_send_line(std::string line) {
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

    // Write what the socket takes now; the rest waits for the connection's thread, which
    // writes it as the server reads and reports a server that stops reading.
    std::string failure;
    bool wake = false;
    {
        std::lock_guard writing(connection->write_lock);
        if (connection->write_failed) {
            return; // the connection's thread reports it and disconnects
        }
        std::string_view rest = line;
        while (connection->waiting.empty() && !rest.empty()) {
            const ssize_t sent = platform::send_no_sigpipe(connection->fd.get(), rest.data(),
                                                           rest.size(), MSG_DONTWAIT);
            if (sent >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(sent));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                failure = os_error_text(errno);
                break;
            }
        }
        if (failure.empty() && !rest.empty()) {
            if (connection->waiting_bytes + rest.size() > kMaxWaitingSendBytes) {
                failure = "the server is not reading (too much waiting to be sent)";
            } else {
                wake = connection->waiting.empty();
                connection->waiting.push_back({std::string(rest), 0, deadline_after(timeout_s)});
                connection->waiting_bytes += rest.size();
            }
        }
        if (!failure.empty()) {
            connection->write_failed = true;
        }
    }
    if (wake) {
        connection->signal_wake();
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
    shared->relay.push({connection_id, ends_connection, false, std::move(emission), {}, 0});
}

void RemoteClientSession::_relay_message(const std::shared_ptr<Shared> &shared,
                                         const std::shared_ptr<Connection> &connection,
                                         std::size_t line_bytes, bool server_state,
                                         Emission emission) {
    connection->add_backlog(line_bytes);
    shared->relay.push(
        {connection->id, false, server_state, std::move(emission), connection, line_bytes});
}

bool RemoteClientSession::_deliver_turn() {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryTurn;
    _turn_deadline = deadline;
    while (std::optional<Shared::Relayed> relayed = _shared->relay.take_one()) {
        if (const std::shared_ptr<Connection> source = relayed->backlog.lock()) {
            source->release_backlog(relayed->line_bytes);
        }
        _state_promised = false;
        _delivering_state = relayed->server_state;
        _deliver(relayed->connection_id, relayed->ends_connection, relayed->emission);
        _delivering_state = false;
        // A state that was told another follows gets it in this turn, and the session's own
        // signals (a connection made, failed or lost) are never split up: only the server's
        // messages can come in floods.
        if (!_state_promised && std::chrono::steady_clock::now() >= deadline &&
            _shared->relay.front_is(
                [](const Shared::Relayed &waiting) { return waiting.from_server(); })) {
            return true;
        }
    }
    return false;
}

bool RemoteClientSession::server_state_follows() const {
    if (!_delivering_state || std::chrono::steady_clock::now() >= _turn_deadline) {
        return false;
    }
    std::uint64_t next = 0;
    if (!_shared->relay.front_is([&next](const Shared::Relayed &waiting) {
            next = waiting.connection_id;
            return waiting.server_state;
        })) {
        return false;
    }
    {
        std::lock_guard guard(_shared->lock);
        if (next != _shared->latest_id || next == _shared->ended_id) {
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
    std::string buffer;
    std::size_t start = 0;   // first byte of the next line in buffer
    std::size_t scanned = 0; // bytes after start known to hold no line feed
    std::vector<char> chunk(64 * 1024);
    const int fd = connection->fd.get();
    const int wake = connection->wake.fd();

    enum class Step { Line, End, ReadFailed, WriteFailed };
    std::string line;
    std::string failure;

    // Waits until the server sends (when `reading`), takes what waits to be written, or the
    // session wakes us; writes what waits. False when writing failed. Notes in `hung_up` whether
    // the connection has ended or failed.
    bool hung_up = false;
    const auto wait_and_write = [&](bool reading) {
        Clock::time_point deadline{};
        bool writing = false;
        {
            std::lock_guard guard(connection->write_lock);
            writing = !connection->waiting.empty();
            if (writing) {
                deadline = connection->waiting.front().deadline;
            }
        }
        const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
        pollfd watched[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(watched, 2, writing ? remaining_ms(deadline) : -1);
        hung_up = ready > 0 && (watched[0].revents & (POLLHUP | POLLERR)) != 0;
        if (ready > 0 && watched[1].revents != 0) {
            connection->wake.clear();
        }
        return flush_waiting(*connection, failure);
    };

    const auto next_line = [&]() {
        for (;;) {
            const std::size_t feed = buffer.find('\n', start + scanned);
            if (feed != std::string::npos) {
                if (feed + 1 - start > remote::MAX_CONTROL_LINE_BYTES) {
                    failure = "control line too long";
                    return Step::ReadFailed;
                }
                line.assign(buffer, start, feed + 1 - start);
                start = feed + 1;
                scanned = 0;
                return Step::Line;
            }
            scanned = buffer.size() - start;
            if (scanned >= remote::MAX_CONTROL_LINE_BYTES) {
                failure = "control line too long";
                return Step::ReadFailed;
            }
            if (start > 0) {
                buffer.erase(0, start);
                start = 0;
            }
            const ssize_t received = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (received > 0) {
                buffer.append(chunk.data(), static_cast<std::size_t>(received));
                continue;
            }
            if (received == 0) {
                if (buffer.empty()) {
                    return Step::End;
                }
                line = std::move(buffer); // the last line, without its line feed
                buffer.clear();
                scanned = 0;
                return Step::Line;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                failure = os_error_text(errno);
                return Step::ReadFailed;
            }
            if (!wait_and_write(true)) {
                return Step::WriteFailed;
            }
        }
    };

    const auto running = [&]() {
        std::lock_guard guard(shared->lock);
        return shared->reader_running && shared->connection == connection;
    };
    // While the session's thread is behind, nothing more is read: the server's lines wait in
    // the socket. Writing goes on, and the end of the connection ends the wait.
    const auto wait_for_backlog = [&]() {
        if (!connection->pause_reader()) {
            return true;
        }
        do {
            if (!wait_and_write(false)) {
                return false;
            }
        } while (!hung_up && connection->reader_is_paused() && running());
        return true;
    };

    while (running()) {
        // A server that keeps sending must still take what we send, in time.
        Step step = flush_waiting(*connection, failure) && wait_for_backlog() ? next_line()
                                                                              : Step::WriteFailed;
        if (step == Step::ReadFailed || step == Step::WriteFailed) {
            const bool reading = step == Step::ReadFailed;
            if (reading) {
                logger()->debug("_reader_loop readline raised: {}", failure);
            } else {
                logger()->debug("_send failed: {}", failure);
            }
            bool report = false;
            {
                std::lock_guard guard(shared->lock);
                report = !shared->disconnecting && shared->connection == connection;
            }
            if (report) {
                _emit(shared, connection->id, false,
                      [text = QString::fromStdString(failure), reading](RemoteClientSession *s) {
                          emit s->error(QString(reading ? "Read failed: " : "Send failed: ") + text,
                                        QString());
                      });
            }
            _disconnect(shared, connection);
            break;
        }
        if (step == Step::End) {
            logger()->debug("_reader_loop: EOF from server (readline returned empty)");
            _disconnect(shared, connection);
            break;
        }
        const std::optional<Json> message = remote::decode_line(line);
        if (!message) {
            continue;
        }
        try {
            _handle_message(shared, connection, *message, line.size());
        } catch (const std::exception &e) {
            logger()->error("_handle_message raised: {}",
                            sv::log::escaped(std::string_view(e.what())));
        }
    }
}

void RemoteClientSession::_handle_message(const std::shared_ptr<Shared> &shared,
                                          const std::shared_ptr<Connection> &connection,
                                          const Json &msg, std::size_t line_bytes) {
    const Json *type = member(msg, "type");
    const std::string kind =
        type ? sv::json::utf8(sv::json::trim(sv::values::qwire_text(*type)).toLower())
             : std::string();
    const auto relay = [&](Emission emission, bool server_state = false) {
        _relay_message(shared, connection, line_bytes, server_state, std::move(emission));
    };

    if (kind == remote::MessageType::HELLO) {
        const Json *protocol = member(msg, "protocol_version");
        qint64 protocol_version = 0;
        if (protocol != nullptr && sv::json::truth(*protocol)) {
            const auto parsed = sv::json::to_int(*protocol);
            if (!parsed) {
                throw remote::ProtocolError(
                    "protocol_version is not an integer: " +
                    sv::log::capped(sv::json::repr(sv::values::wire_text(*protocol)),
                                    sv::log::kMaxQuotedBytes));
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
            shared->server_app_version = sv::json::utf8(app_version);
        }
        logger()->info("Server HELLO received, protocol_version={} app_version={}",
                       protocol_version,
                       app_version.isEmpty() ? std::string("?")
                                             : sv::log::capped(sv::log::escaped(app_version),
                                                               sv::log::kMaxQuotedBytes));
        const std::string app = sv::json::utf8(app_version);
        if (!app.empty() && !remote::app_versions_compatible(app, APP_VERSION)) {
            const QString text = sv::json::qstr(remote::version_mismatch_message(APP_VERSION, app));
            relay([text](RemoteClientSession *s) {
                emit s->error(text, QString::fromLatin1(remote::ErrorCode::VERSION_MISMATCH));
            });
            _disconnect(shared, connection);
        }
    } else if (kind == remote::MessageType::TRACKER_LIST) {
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
    } else if (kind == remote::MessageType::SERVER_STATE) {
        const QVariantMap state = sv::json::to_qvariant(msg).toMap();
        relay([state](RemoteClientSession *s) { emit s->server_state_received(state); }, true);
    } else if (kind == remote::MessageType::ACK) {
        const Json *message = member(msg, "message");
        const QString text =
            message ? sv::values::qwire_text(*message).trimmed().toLower() : QString();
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
            relay([](RemoteClientSession *s) { emit s->authenticated_changed(true); });
        }
    } else if (kind == remote::MessageType::ERROR) {
        const Json *message = member(msg, "message");
        const Json *code = member(msg, "code");
        // A message that is absent or null says nothing: the generic text stands in for it.
        const QString text = message == nullptr || message->is_null()
                                 ? QStringLiteral("Remote host error")
                                 : sv::values::qwire_text(*message);
        const QString code_text =
            code == nullptr || code->is_null() ? QString() : sv::values::qwire_text(*code);
        relay([text, code_text](RemoteClientSession *s) { emit s->error(text, code_text); });
    }
}

} // namespace sv
