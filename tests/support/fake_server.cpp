/*
 * Plays the server side of a protocol of JSON lines, for one client at a time. A single thread
 * polls the listening socket, an eventfd and the client, and it alone accepts, reads, writes and
 * closes connections. Calls that act on the client are queued as closures and run by that thread
 * in order, so their output never mixes with an automatic reply. Received lines are logged before
 * they are answered; the log, the options and the status flags are shared with the test's threads
 * under one mutex.
 */
#include "fake_server.h"

#include "core/utf8.h"
#include "remote/line_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sv::test {

using remote::Json;

// Apart from post(), the methods run on the server thread. They read client_fd without the lock,
// which works because no other thread writes it.
struct FakeServer::Impl {
    int listen_fd = -1;
    int wake_fd = -1;
    // Stays 0 unless the constructor got as far as listening; listening() tests just that.
    quint16 port = 0;
    std::thread thread;
    std::atomic<bool> quitting{false};

    mutable std::mutex lock; // guards everything below
    Options options;
    std::deque<std::function<void()>> actions;
    QList<QByteArray> lines;
    int connections = 0;
    // While set, the client's socket is left out of the poll, so its data stays in the kernel's
    // buffers and even its hang-up goes unnoticed.
    bool stalled = false;
    int client_fd = -1; // written only by the server thread
    // Tells the test's threads what client_fd tells the server thread.
    bool client_open = false;

    // Server thread only.
    remote::LineReader pending;
    bool login_refused = false; // this connection's hello had a wrong password

    // Callable from any thread; returns before the action has run. The eventfd adds up writes, so
    // several posts may cause a single wake-up, which is why run() empties the whole queue each
    // time.
    void post(std::function<void()> action) {
        {
            std::lock_guard guard(lock);
            actions.push_back(std::move(action));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    // Goes on after a partial send or an interrupting signal. Any other error, including the send
    // time-out set in accept_client(), drops the rest of the bytes but leaves the connection open.
    // Without a client the bytes are dropped.
    void write_client(const std::string &bytes) {
        if (client_fd < 0) {
            return;
        }
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t sent =
                ::send(client_fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            offset += static_cast<std::size_t>(sent);
        }
    }
    void write_message(const Json &message) { write_client(remote::encode_line(message)); }

    // Must be called without the lock, which it takes itself at the end. Does nothing when there
    // is no client.
    void close_client(bool reset) {
        if (client_fd < 0) {
            return;
        }
        if (reset) {
            // Lingering for zero seconds makes close() discard unsent data and reset the
            // connection, so the client sees an error instead of an orderly end.
            const linger abortive{1, 0};
            ::setsockopt(client_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(client_fd);
        client_fd = -1;
        // Half a line from this client must not become the start of the next client's first line.
        pending.clear();
        std::lock_guard guard(lock);
        client_open = false;
    }

    void accept_client() {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // A new client replaces the current one. The old one is closed before client_fd is
        // overwritten, as its descriptor would otherwise be lost.
        close_client(false);
        const timeval bound{2, 0}; // a client that stops reading cannot hang the server
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        client_fd = fd;
        // A refusal holds for one connection only; a client that reconnects starts afresh.
        login_refused = false;
        std::lock_guard guard(lock);
        ++connections;
        client_open = true;
    }

    // Gives the automatic reply to one line. A line that does not decode gets none, though
    // read_client() has logged it already, and neither does a message of a type not handled below.
    void respond(const QByteArray &line) {
        const auto message = remote::decode_line(std::string_view(line.constData(), line.size()));
        if (!message) {
            return;
        }
        // Works on a copy, so the lock is not held during the sends, which can block and would
        // then hold up the test's threads.
        Options current;
        {
            std::lock_guard guard(lock);
            current = options;
        }
        const std::string type = message->value("type", "");
        if (type == remote::MessageType::HELLO) {
            // An empty password in the options turns the check off.
            if (!current.password.isEmpty() &&
                message->value("password", "") != sv::utf8::encode(current.password)) {
                write_message({{"type", "error"},
                               {"code", remote::ErrorCode::AUTH_FAILED},
                               {"message", "Invalid password."}});
                login_refused = true;
                return;
            }
            login_refused = false;
            // The three parts of the greeting are switched separately but keep this order: hello,
            // ack, state.
            if (current.send_hello) {
                write_message({{"type", "hello"},
                               {"role", "server"},
                               {"protocol_version", remote::PROTOCOL_VERSION},
                               {"app_version", sv::utf8::encode(current.app_version)}});
            }
            if (current.ack_hello) {
                write_message({{"type", "ack"}, {"message", "hello"}});
            }
            if (current.state_on_hello) {
                write_message(default_state(current.trackers));
            }
        } else if (login_refused) {
            write_message({{"type", "error"},
                           {"code", remote::ErrorCode::AUTH_REQUIRED},
                           {"message", "Authentication required."}});
        } else if (type == remote::MessageType::LIST_TRACKERS) {
            // Reached without any hello too: only a refused one blocks it.
            Json names = Json::array();
            for (const QString &name : current.trackers) {
                names.push_back(sv::utf8::encode(name));
            }
            write_message({{"type", "tracker_list"}, {"trackers", names}});
        }
    }

    // One read may bring several lines or a piece of one; what is incomplete stays in pending for
    // the next call.
    void read_client() {
        char chunk[65536];
        const ssize_t received = ::recv(client_fd, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) {
            return;
        }
        // Zero means that the peer closed its end; errors are handled the same way.
        if (received <= 0) {
            close_client(false);
            return;
        }
        pending.feed(std::string_view(chunk, static_cast<std::size_t>(received)));
        std::string text;
        remote::LineReader::Status status;
        while ((status = pending.next(text)) == remote::LineReader::Status::Line) {
            const QByteArray line = QByteArray::fromStdString(text);
            {
                // Logged before the reply goes out, so a test that has seen the reply also finds
                // the line.
                std::lock_guard guard(lock);
                lines.append(line);
            }
            respond(line);
            if (client_fd < 0) {
                return;
            }
        }
        if (status == remote::LineReader::Status::TooLong) {
            close_client(false); // as a server drops a client that never ends its line
        }
    }

    void run() {
        while (!quitting.load()) {
            bool watch_client = false;
            {
                std::lock_guard guard(lock);
                // Taken afresh on each turn, so a change by set_stalled() counts from the next
                // poll.
                watch_client = client_fd >= 0 && !stalled;
            }
            // poll() skips an entry with a negative descriptor, so -1 leaves the client out.
            pollfd watched[3] = {{listen_fd, POLLIN, 0},
                                 {wake_fd, POLLIN, 0},
                                 {watch_client ? client_fd : -1, POLLIN, 0}};
            if (::poll(watched, 3, 1000) < 0) {
                continue;
            }
            if (watched[1].revents != 0) {
                // Reading sets the counter back to zero; otherwise poll() would return at once
                // every time. It comes before the queue is emptied, so an action posted later
                // raises the counter again and is not left waiting.
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
            }
            // A client whose connect returned is accepted before the actions meant for it.
            if (watched[0].revents & POLLIN) {
                accept_client();
            }
            for (;;) {
                std::function<void()> action;
                {
                    std::lock_guard guard(lock);
                    if (actions.empty()) {
                        break;
                    }
                    action = std::move(actions.front());
                    actions.pop_front();
                }
                // Run with the lock released: close_client() takes the same mutex, which cannot be
                // locked twice by one thread, and an action may block in a send.
                action();
            }
            // The accept or an action above may have closed or replaced the client since the poll,
            // and then its result no longer applies. Hang-ups and errors count as well, so that
            // read_client() notices them.
            if (watch_client && client_fd >= 0 && client_fd == watched[2].fd &&
                watched[2].revents != 0) {
                read_client();
            }
        }
        close_client(false);
    }
};

FakeServer::FakeServer()
    : FakeServer(Options()) {}

// Does not throw: on failure the port stays 0 and no thread starts, so a test should ask
// listening(). The thread starts last, when all it uses is set up.
FakeServer::FakeServer(Options options)
    : _impl(std::make_unique<Impl>()) {
    _impl->options = std::move(options);
    const bool ipv6 = _impl->options.ipv6;
    _impl->listen_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    _impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        in6.sin6_port = htons(_impl->options.port);
        length = sizeof in6;
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose; a fixed one lets a test bring a server back where the
        // last one was.
        in.sin_port = htons(_impl->options.port);
        length = sizeof in;
    }
    // A server that comes back on its old port must not wait for the old connections.
    const int reuse = 1;
    if (_impl->listen_fd >= 0)
        ::setsockopt(_impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (_impl->listen_fd < 0 || _impl->wake_fd < 0 ||
        ::bind(_impl->listen_fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        ::listen(_impl->listen_fd, 8) != 0 ||
        ::getsockname(_impl->listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return;
    }
    _impl->port = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                             : reinterpret_cast<const sockaddr_in &>(address).sin_port);
    _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
}

// The flag is set before the empty action is posted, so the thread woken by it finds the flag set.
// The descriptors are closed after the join because the thread uses them until it ends.
FakeServer::~FakeServer() {
    if (_impl->thread.joinable()) {
        _impl->quitting.store(true);
        _impl->post([] {});
        _impl->thread.join();
    }
    if (_impl->listen_fd >= 0) {
        ::close(_impl->listen_fd);
    }
    if (_impl->wake_fd >= 0) {
        ::close(_impl->wake_fd);
    }
}

quint16 FakeServer::port() const {
    return _impl->port;
}
bool FakeServer::listening() const {
    return _impl->port != 0;
}

QList<QByteArray> FakeServer::received_lines() const {
    // A list of its own rather than a shared copy: Qt's reference counting is invisible to
    // ThreadSanitizer, which would otherwise report the server thread's next append.
    std::lock_guard guard(_impl->lock);
    QList<QByteArray> lines;
    lines.reserve(_impl->lines.size());
    for (const QByteArray &line : std::as_const(_impl->lines))
        lines.append(QByteArray(line.constData(), line.size()));
    return lines;
}

// Lines that do not decode are left out, so this can be shorter than received_lines().
std::vector<Json> FakeServer::received_messages() const {
    std::vector<Json> messages;
    for (const QByteArray &line : received_lines()) {
        if (auto message = remote::decode_line(std::string_view(line.constData(), line.size()))) {
            messages.push_back(std::move(*message));
        }
    }
    return messages;
}

// A message without a type gives an empty string, which keeps the positions in step with
// received_messages().
QStringList FakeServer::received_types() const {
    QStringList types;
    for (const Json &message : received_messages()) {
        types.append(sv::utf8::qstr(message.value("type", "")));
    }
    return types;
}

void FakeServer::clear_received() {
    std::lock_guard guard(_impl->lock);
    _impl->lines.clear();
}

// Counts every client accepted so far and never falls: after one reconnect it is 2.
int FakeServer::connection_count() const {
    std::lock_guard guard(_impl->lock);
    return _impl->connections;
}

// Follows the server thread, so it turns false only once that thread has handled the close.
bool FakeServer::client_connected() const {
    std::lock_guard guard(_impl->lock);
    return _impl->client_open;
}

// Sends the bytes as given, with no line end added, so a test can send half a line or a malformed
// one. They go to whichever client is connected when the action runs.
void FakeServer::send_line(const QByteArray &bytes) {
    _impl->post([impl = _impl.get(), bytes] { impl->write_client(bytes.toStdString()); });
}

void FakeServer::send_message(const Json &message) {
    send_line(QByteArray::fromStdString(remote::encode_line(message)));
}

void FakeServer::send_error(const QString &code, const QString &message) {
    send_message({{"type", "error"},
                  {"code", sv::utf8::encode(code)},
                  {"message", sv::utf8::encode(message)}});
}

void FakeServer::send_tracker_list(const QStringList &trackers) {
    Json names = Json::array();
    for (const QString &name : trackers) {
        names.push_back(sv::utf8::encode(name));
    }
    send_message({{"type", "tracker_list"}, {"trackers", names}});
}

void FakeServer::send_server_state(const Json &trackers, const Json &positions,
                                   const Json &colors) {
    send_message(remote::make_server_state_message(trackers, positions, colors));
}

void FakeServer::close_client() {
    _impl->post([impl = _impl.get()] { impl->close_client(false); });
}

void FakeServer::reset_client() {
    _impl->post([impl = _impl.get()] { impl->close_client(true); });
}

void FakeServer::set_stalled(bool stalled) {
    std::lock_guard guard(_impl->lock);
    _impl->stalled = stalled;
    // The server thread picks the change up at its next wake-up.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_impl->wake_fd, &one, sizeof one);
}

// Counts for lines answered from now on. The port and the address family are read only by the
// constructor, so changing them here has no effect.
void FakeServer::set_options(const Options &options) {
    std::lock_guard guard(_impl->lock);
    _impl->options = options;
}

Json FakeServer::default_state(const QStringList &trackers) {
    Json names = Json::array();
    Json positions = Json::object();
    Json colors = Json::object();
    int index = 0;
    for (const QString &name : trackers) {
        const std::string key = sv::utf8::encode(name);
        names.push_back(key);
        // Spreads the trackers along the first coordinate: 0.25, 0.5, 0.75 and 1.0 for the first
        // four, with the second fixed at 0.5. A repeated name is listed twice but keeps only its
        // last position.
        positions[key] = Json::array({0.25 + 0.25 * index, 0.5});
        colors[key] = Json::array({255, 128, 0});
        ++index;
    }
    return remote::make_server_state_message(names, positions, colors);
}

} // namespace sv::test
