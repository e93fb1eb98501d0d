#include "control_connection.h"

#include "core/loose_values.h"
#include "core/platform/sockets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace sv::client_app {

namespace {

using Clock = ControlConnection::Clock;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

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

// Waits until the socket is connected, `deadline` passes or `wake` is signalled. The failure's
// text, empty when connected.
std::string wait_connected(int fd, Clock::time_point deadline, int wake) {
    for (;;) {
        pollfd watched[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(watched, 2, remaining_ms(deadline));
        if (ready > 0 && watched[1].revents != 0) {
            return "abandoned";
        }
        if (ready > 0) {
            break;
        }
        if (ready == 0) {
            if (Clock::now() < deadline) {
                continue;
            }
            return "timed out";
        }
        if (errno != EINTR) {
            return os_error_text(errno);
        }
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    return error != 0 ? os_error_text(error) : std::string();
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
        failure = wait_connected(fd.get(), deadline_after(timeout_s), wake);
        if (!failure.empty()) {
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

} // namespace

ControlConnection::~ControlConnection() {
    if (_lookup_found != nullptr) {
        ::freeaddrinfo(_lookup_found);
    }
}

bool ControlConnection::open_wake(std::string &failure) {
    _wake = platform::WakeSignal::open();
    if (!_wake.valid()) {
        failure = os_error_text(_wake.error());
        return false;
    }
    return true;
}

// --- The attempt ----------------------------------------------------------------------------

bool ControlConnection::connect(const std::string &host, int port, double timeout_s,
                                std::string &failure) {
    if (port < 0 || port > 65535) {
        failure = "port must be 0-65535";
        return false;
    }
    platform::UniqueFd fd;
    if (addrinfo *addresses = _resolve(host, port, deadline_after(timeout_s), failure)) {
        for (const addrinfo *address = addresses; address != nullptr && !fd.valid();
             address = address->ai_next) {
            fd = connect_one(*address, timeout_s, _wake.fd(), failure);
            if (abandoned()) {
                break;
            }
        }
        ::freeaddrinfo(addresses);
    }
    if (abandoned() || !fd.valid()) {
        return false;
    }
    _peer = peer_of(fd.get());
    _fd = std::move(fd);
    return true;
}

// Name lookup, bounded by the connect time-out: a numeric address is taken at once; a name is
// looked up on a thread of its own, which only touches the lookup fields, so that a resolver
// that hangs is left behind. Abandoning the attempt ends the wait at once.
addrinfo *ControlConnection::_resolve(const std::string &host, int port, Clock::time_point deadline,
                                      std::string &failure) {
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
        std::thread([connection = shared_from_this(), host, service, hints] {
            addrinfo *result = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            const int error = errno;
            {
                std::lock_guard guard(connection->_stage_lock);
                connection->_lookup_rc = rc;
                connection->_lookup_errno = error;
                connection->_lookup_found = result;
                connection->_lookup_done = true;
            }
            connection->_stage_cv.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        failure = e.what();
        return nullptr;
    }
    return _wait_for_lookup(host, deadline, failure);
}

addrinfo *ControlConnection::_wait_for_lookup(const std::string &host, Clock::time_point deadline,
                                              std::string &failure) {
    std::unique_lock guard(_stage_lock);
    const bool ended = _stage_cv.wait_until(
        guard, deadline, [&] { return _lookup_done || _stage == Stage::Abandoned; });
    if (!_lookup_done) {
        if (!ended) {
            failure = "looking up " + sv::values::repr(host) + " timed out";
        }
        return nullptr; // timed out, or abandoned
    }
    if (_lookup_rc != 0) {
        const std::string reason = _lookup_rc == EAI_SYSTEM ? os_error_text(_lookup_errno)
                                                            : std::string(gai_strerror(_lookup_rc));
        failure = "cannot resolve the host name " + sv::values::repr(host) + ": " + reason;
        return nullptr;
    }
    return std::exchange(_lookup_found, nullptr);
}

void ControlConnection::settle(Stage next) {
    {
        std::lock_guard guard(_stage_lock);
        if (_stage != Stage::Connecting) {
            return;
        }
        _stage = next;
    }
    _stage_cv.notify_all();
}

void ControlConnection::abandon() {
    settle(Stage::Abandoned);
    wake();
}

bool ControlConnection::abandoned() {
    std::lock_guard guard(_stage_lock);
    return _stage == Stage::Abandoned;
}

bool ControlConnection::wait_installed() {
    std::unique_lock guard(_stage_lock);
    _stage_cv.wait(guard, [this] { return _stage != Stage::Connecting; });
    return _stage == Stage::Installed;
}

// --- Writing --------------------------------------------------------------------------------

std::string ControlConnection::send(std::string_view line, double timeout_s) {
    std::string failure;
    bool wake_thread = false;
    {
        std::lock_guard writing(_write_lock);
        if (_write_failed) {
            return {}; // the connection's thread reports it and disconnects
        }
        std::string_view rest = line;
        while (_waiting.empty() && !rest.empty()) {
            const ssize_t sent =
                platform::send_no_sigpipe(_fd.get(), rest.data(), rest.size(), MSG_DONTWAIT);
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
            if (_waiting_bytes + rest.size() > kMaxWaitingSendBytes) {
                failure = "the server is not reading (too much waiting to be sent)";
            } else {
                wake_thread = _waiting.empty();
                _waiting.push_back({std::string(rest), 0, deadline_after(timeout_s)});
                _waiting_bytes += rest.size();
            }
        }
        if (!failure.empty()) {
            _write_failed = true;
        }
    }
    if (wake_thread) {
        wake();
    }
    return failure;
}

// Writes what waits, as far as the socket takes it now, and enforces the write deadline.
// False with the failure's text when writing failed; the connection then takes no more.
bool ControlConnection::_flush_waiting(std::string &failure) {
    std::lock_guard writing(_write_lock);
    if (_write_failed) {
        failure = "an earlier write failed";
        return false;
    }
    while (!_waiting.empty()) {
        auto &head = _waiting.front();
        const ssize_t sent =
            platform::send_no_sigpipe(_fd.get(), head.line.data() + head.written,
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
            _waiting_bytes -= head.line.size();
            _waiting.pop_front();
        }
    }
    if (failure.empty() && !_waiting.empty() && Clock::now() >= _waiting.front().deadline) {
        failure = "write timed out";
    }
    if (failure.empty()) {
        return true;
    }
    _write_failed = true;
    return false;
}

// --- Reading --------------------------------------------------------------------------------

ControlConnection::Step ControlConnection::next_line(std::string &line, std::string &failure,
                                                     const std::function<bool()> &running) {
    // A server that keeps sending must still take what we send, in time.
    if (!_flush_waiting(failure) || !_wait_for_backlog(failure, running)) {
        return Step::WriteFailed;
    }
    return _read_line(line, failure);
}

// Waits until the server sends (when `reading`), a line waits to be written, or the session
// wakes us; then writes what waits. False when writing failed. Notes in `hung_up` whether the
// connection has ended or failed.
bool ControlConnection::_wait_and_write(bool reading, bool &hung_up, std::string &failure) {
    Clock::time_point deadline{};
    bool writing = false;
    {
        std::lock_guard guard(_write_lock);
        writing = !_waiting.empty();
        if (writing) {
            deadline = _waiting.front().deadline;
        }
    }
    const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
    pollfd watched[2] = {{_fd.get(), events, 0}, {_wake.fd(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, writing ? remaining_ms(deadline) : -1);
    hung_up = ready > 0 && (watched[0].revents & (POLLHUP | POLLERR)) != 0;
    if (ready > 0 && watched[1].revents != 0) {
        _wake.clear();
    }
    return _flush_waiting(failure);
}

// While the session's thread is behind, nothing more is read: the server's lines wait in the
// socket. Writing goes on, and the end of the connection ends the wait.
bool ControlConnection::_wait_for_backlog(std::string &failure,
                                          const std::function<bool()> &running) {
    if (!_pause_reader()) {
        return true;
    }
    bool hung_up = false;
    do {
        if (!_wait_and_write(false, hung_up, failure)) {
            return false;
        }
    } while (!hung_up && _reader_is_paused() && running());
    return true;
}

ControlConnection::Step ControlConnection::_read_line(std::string &line, std::string &failure) {
    if (_chunk.empty()) {
        _chunk.resize(kReadChunkBytes);
    }
    for (;;) {
        switch (_lines.next(line)) {
        case remote::LineReader::Status::Line:
            return Step::Line;
        case remote::LineReader::Status::TooLong:
            failure = "control line too long";
            return Step::ReadFailed;
        case remote::LineReader::Status::NeedMore:
            break;
        }
        const ssize_t received = ::recv(_fd.get(), _chunk.data(), _chunk.size(), MSG_DONTWAIT);
        if (received > 0) {
            _lines.feed(std::string_view(_chunk.data(), static_cast<std::size_t>(received)));
            continue;
        }
        if (received == 0) {
            return _lines.take_rest(line) ? Step::Line : Step::End;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failure = os_error_text(errno);
            return Step::ReadFailed;
        }
        bool hung_up = false;
        if (!_wait_and_write(true, hung_up, failure)) {
            return Step::WriteFailed;
        }
    }
}

int ControlConnection::shut_down() {
    if (::shutdown(_fd.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
        return errno;
    }
    return 0;
}

// --- The session's backlog ------------------------------------------------------------------

void ControlConnection::add_backlog(std::size_t bytes, bool state) {
    std::lock_guard guard(_backlog_lock);
    ++_backlog_messages;
    _backlog_states += state ? 1 : 0;
    _backlog_bytes += bytes;
}

bool ControlConnection::states_pile_up() {
    std::lock_guard guard(_backlog_lock);
    return _backlog_states >= kStateBacklog || _backlog_bytes >= kStateBacklogBytes;
}

// True (and the reader counts as paused) when too much waits to read on.
bool ControlConnection::_pause_reader() {
    std::lock_guard guard(_backlog_lock);
    _reader_paused = _backlog_messages >= kMaxRelayedMessages || _backlog_bytes >= kMaxRelayedBytes;
    return _reader_paused;
}

bool ControlConnection::_reader_is_paused() {
    std::lock_guard guard(_backlog_lock);
    return _reader_paused;
}

bool ControlConnection::_may_resume() const {
    return _reader_paused && _backlog_messages <= kMaxRelayedMessages / 2 &&
           _backlog_bytes <= kMaxRelayedBytes / 2;
}

void ControlConnection::release_backlog(std::size_t bytes, bool state) {
    bool resume = false;
    {
        std::lock_guard guard(_backlog_lock);
        --_backlog_messages;
        _backlog_states -= state ? 1 : 0;
        _backlog_bytes -= bytes;
        resume = _may_resume();
        if (resume) {
            _reader_paused = false;
        }
    }
    if (resume) {
        wake();
    }
}

void ControlConnection::resize_backlog(std::size_t before, std::size_t after) {
    bool resume = false;
    {
        std::lock_guard guard(_backlog_lock);
        _backlog_bytes = _backlog_bytes - before + after;
        resume = _may_resume();
        if (resume) {
            _reader_paused = false;
        }
    }
    if (resume) {
        wake();
    }
}

} // namespace sv::client_app
