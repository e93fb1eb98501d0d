/*
 * Carries one line-based TCP conversation with a server, from the name lookup and connect to
 * reading and writing. The wake signal is opened first, then connect runs on the connection's
 * thread, and settle decides whether the attempt is taken or abandoned. After that next_line or
 * write_while runs on that thread while other threads may call send. Both sides meet in the queue
 * of unsent bytes: send adds what the socket refuses, and the connection's thread drains it before
 * reading and after each wait. A write failure is sticky, so the connection's thread gets it from
 * its next flush.
 */
#include "control_connection.h"

#include "core/loose_values.h"
#include "core/platform/sockets.h"
#include "core/result.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace sv::client_app {

namespace {

using SteadyClock = ControlConnection::SteadyClock;
using Result = ControlConnection::Result;
using Kind = Result::Kind;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Milliseconds to wait for `deadline`, rounded up so that a wait never ends just before it.
int remaining_ms(SteadyClock::time_point deadline) {
    // With 0.3 ms left this gives 1, not 0, which would make poll return at once and the caller
    // spin. A deadline already past gives 0, and the cap of a day keeps the value within an int.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

// A negative time-out counts as zero, and the cap of a day keeps a huge one from overflowing the
// clock's range.
SteadyClock::time_point deadline_after(SteadyClock::duration timeout) {
    return SteadyClock::now() + std::clamp<SteadyClock::duration>(
                                    timeout, SteadyClock::duration::zero(), std::chrono::hours(24));
}

// A null address when the system cannot name the peer. An IPv4 peer that comes as an IPv4-mapped
// IPv6 address is turned into plain IPv4, so that one host has one form.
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

// Waits until the socket is connected, `deadline` passes or `wake` is signalled (Abandoned).
Result wait_connected(int fd, SteadyClock::time_point deadline, int wake) {
    for (;;) {
        pollfd watched[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(watched, 2, remaining_ms(deadline));
        // Looked at before the socket, so that giving up wins when both are ready in the same
        // poll. The signal is not cleared here.
        if (ready > 0 && watched[1].revents != 0) {
            return {Kind::Abandoned, {}};
        }
        if (ready > 0) {
            break;
        }
        if (ready == 0) {
            // An early return, such as after the one-day cap, is no time-out; only the clock
            // decides.
            if (SteadyClock::now() < deadline) {
                continue;
            }
            return Result::failed(Kind::Failed, "timed out");
        }
        if (errno != EINTR) {
            return Result::failed(Kind::Failed, system_error_text(errno));
        }
    }
    // The socket also becomes ready when the connect fails, so SO_ERROR has to tell success (0)
    // from failure.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    return error != 0 ? Result::failed(Kind::Failed, system_error_text(error)) : Result{};
}

// One connect attempt with its own time-out, which waking `wake` cuts short. The socket comes
// back in `connected`, non-blocking, with no-delay.
Result connect_one(const addrinfo &address, SteadyClock::duration timeout, int wake,
                   platform::UniqueFd &connected) {
    platform::UniqueFd fd;
    if (const Outcome<> opened =
            platform::open_socket(address.ai_family, address.ai_socktype, address.ai_protocol, fd,
                                  platform::Blocking::no);
        !opened.ok()) {
        return Result::failed(Kind::Failed, opened.reason);
    }
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        // EINPROGRESS is the usual answer of a non-blocking connect; any other error is final for
        // this address.
        if (errno != EINPROGRESS) {
            return Result::failed(Kind::Failed, system_error_text(errno));
        }
        if (Result waited = wait_connected(fd.get(), deadline_after(timeout), wake); !waited.ok()) {
            return waited;
        }
    }
    // Control lines are small; without this the system could hold one back until earlier data is
    // acknowledged.
    const int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return Result::failed(Kind::Failed, system_error_text(errno));
    }
    // Handed over only after every step has worked, so the caller's descriptor stays invalid on
    // failure and its loop goes on to the next address.
    connected = std::move(fd);
    return {};
}

} // namespace

// Has to succeed before connect, whose poll watches this descriptor to notice that the attempt was
// given up.
Result ControlConnection::open_wake() {
    _wake = platform::WakeSignal::open();
    if (!_wake.valid()) {
        return Result::failed(Kind::Failed, _wake.opened().reason);
    }
    return {};
}

// --- The attempt ----------------------------------------------------------------------------

Result ControlConnection::connect(const std::string &host, int port,
                                  SteadyClock::duration timeout) {
    if (port < 0 || port > 65535) {
        return Result::failed(Kind::Failed, "port must be 0-65535");
    }
    platform::AddressList addresses;
    // The lookup and each address get the full time-out of their own. With 5 s and three silent
    // addresses, a named host can take up to 5 + 3 * 5 = 20 s to fail.
    Result result = _resolve(host, port, deadline_after(timeout), addresses);
    platform::UniqueFd fd;
    for (const addrinfo *address = addresses.get(); address != nullptr && !fd.valid();
         address = address->ai_next) {
        if (abandoned()) {
            break;
        }
        result = connect_one(*address, timeout, _wake.fd(), fd);
    }
    // Asked again after the loop, because the attempt can be given up just as an address connects;
    // the new socket is then dropped and never reaches the members.
    if (abandoned()) {
        return {Kind::Abandoned, {}};
    }
    if (!fd.valid()) {
        // A result that is still Done without a socket means that the lookup gave no address to
        // try, which is reported as an unknown name.
        return result.ok()
                   ? Result::failed(Kind::Failed, platform::resolver_category().message(EAI_NONAME))
                   : result;
    }
    _peer = peer_of(fd.get());
    _fd = std::move(fd);
    return {};
}

// Name lookup, bounded by the connect time-out: a numeric address is taken at once; a name is
// looked up on a thread of its own, which only touches the lookup fields, so that a resolver
// that hangs is left behind. Abandoning the attempt ends the wait at once.
Result ControlConnection::_resolve(const std::string &host, int port,
                                   SteadyClock::time_point deadline, platform::AddressList &found) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The numeric flags rule out a name service query, so this first try cannot hang and needs no
    // thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (platform::look_up_addresses(host.c_str(), service.c_str(), hints, found).ok()) {
        return {};
    }
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    // The thread may outlive this call, so it holds copies of its arguments and a shared pointer
    // that keeps the connection alive. The object must therefore be owned by a shared pointer
    // already.
    const Outcome<> started =
        _lookup.start([connection = shared_from_this(), host, service, hints] {
            // The lookup fills locals and takes the lock only to hand them over, so abandon and
            // the time-out are not held up by a slow resolver.
            platform::AddressList addresses;
            Outcome<> looked =
                platform::look_up_addresses(host.c_str(), service.c_str(), hints, addresses);
            {
                std::lock_guard guard(connection->_stage_lock);
                connection->_lookup_outcome = std::move(looked);
                connection->_lookup_found = std::move(addresses);
                connection->_lookup_done = true;
            }
            connection->_stage_cv.notify_all();
        });
    if (!started.ok()) {
        return Result::failed(Kind::Failed, started.reason);
    }
    Result result = _wait_for_lookup(host, deadline, found);
    // Joined when it has ended; a lookup still under way is left to end by itself.
    _lookup.stop(std::chrono::milliseconds(0));
    return result;
}

Result ControlConnection::_wait_for_lookup(const std::string &host,
                                           SteadyClock::time_point deadline,
                                           platform::AddressList &found) {
    std::unique_lock guard(_stage_lock);
    const bool ended = _stage_cv.wait_until(
        guard, deadline, [&] { return _lookup_done || _stage == Stage::Abandoned; });
    // Not done leaves two cases: the wait ran out with its condition still false (timed out), or
    // the stage changed (Abandoned). A lookup that finished is used even if the attempt was given
    // up meanwhile; connect checks the stage afterwards.
    if (!_lookup_done) {
        if (!ended) {
            return Result::failed(Kind::Failed,
                                  "looking up " + sv::values::repr(host) + " timed out");
        }
        return {Kind::Abandoned, {}};
    }
    if (!_lookup_outcome.ok()) {
        return Result::failed(Kind::Failed, "cannot resolve the host name " +
                                                sv::values::repr(host) + ": " +
                                                _lookup_outcome.reason);
    }
    found = std::move(_lookup_found);
    return {};
}

// The first call wins: the stage leaves Connecting once and does not change again, so a late
// abandon cannot undo Installed, nor the reverse.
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

// Two kinds of wait have to end: settle releases those on the condition variable (lookup,
// wait_installed), and the wake signal releases poll. The stage is set first, so that a thread
// returning from poll finds it.
void ControlConnection::abandon() {
    settle(Stage::Abandoned);
    wake();
}

bool ControlConnection::abandoned() {
    std::lock_guard guard(_stage_lock);
    return _stage == Stage::Abandoned;
}

// Has no time-out, so each attempt that reaches this point needs a settle or abandon from another
// thread.
bool ControlConnection::wait_installed() {
    std::unique_lock guard(_stage_lock);
    _stage_cv.wait(guard, [this] { return _stage != Stage::Connecting; });
    return _stage == Stage::Installed;
}

// --- Writing --------------------------------------------------------------------------------

Result ControlConnection::send(std::string_view line, SteadyClock::duration timeout) {
    Result result;
    bool wake_thread = false;
    {
        std::lock_guard writing(_write_lock);
        if (_write_failed) {
            return {}; // the connection's thread reports it and disconnects
        }
        std::string_view rest = line;
        // Writes directly only while nothing is queued; otherwise this line would overtake older
        // bytes or land in the middle of a half-written line.
        while (_waiting.empty() && !rest.empty()) {
            const ssize_t sent =
                platform::send_no_sigpipe(_fd.get(), rest.data(), rest.size(), MSG_DONTWAIT);
            if (sent >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(sent));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                result = Result::failed(Kind::WriteFailed, system_error_text(errno));
                break;
            }
        }
        // Only the unsent tail is queued. If the socket takes 600 bytes of a 1000-byte line, the
        // last 400 wait as an entry of their own and add 400 to the count.
        if (result.ok() && !rest.empty()) {
            if (_waiting_bytes + rest.size() > kMaxWaitingSendBytes) {
                result = Result::failed(Kind::WriteFailed,
                                        "the server is not reading (too much waiting to be sent)");
            } else {
                // With entries already queued, the connection's thread is watching for room or
                // about to flush, so only the first one needs a wake.
                wake_thread = _waiting.empty();
                _waiting.push_back({std::string(rest), 0, deadline_after(timeout)});
                _waiting_bytes += rest.size();
            }
        }
        // Stays set, because a failed line may be partly sent and anything written after it would
        // be joined to the fragment.
        _write_failed = !result.ok();
    }
    if (wake_thread) {
        wake();
    }
    return result;
}

// Writes what waits, as far as the socket takes it now, and enforces the write deadline.
// WriteFailed when writing failed; the connection then takes no more.
Result ControlConnection::_flush_waiting() {
    std::lock_guard writing(_write_lock);
    if (_write_failed) {
        return Result::failed(Kind::WriteFailed, "an earlier write failed");
    }
    Result result;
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
            result = Result::failed(Kind::WriteFailed, system_error_text(errno));
            break;
        }
        head.written += static_cast<std::size_t>(sent);
        if (head.written == head.line.size()) {
            // The count drops by whole entries: a 400-byte entry with 150 bytes written still
            // counts as 400 against the limit.
            _waiting_bytes -= head.line.size();
            _waiting.pop_front();
        }
    }
    // Checked after writing, so an entry that just got through is not failed. Partial progress
    // does not extend the deadline of the front entry.
    if (result.ok() && !_waiting.empty() && SteadyClock::now() >= _waiting.front().deadline) {
        result = Result::failed(Kind::WriteFailed, "write timed out");
    }
    _write_failed = !result.ok();
    return result;
}

// --- Reading --------------------------------------------------------------------------------

Result ControlConnection::next_line(std::string &line) {
    // A server that keeps sending must still take what we send, in time.
    if (Result flushed = _flush_waiting(); !flushed.ok()) {
        return flushed;
    }
    return _read_line(line);
}

// Waits until the server sends (when `reading`), a line waits to be written, or the session
// wakes us; then writes what waits. Notes in `hung_up` whether the connection has ended or
// failed.
Result ControlConnection::_wait_and_write(bool reading, bool &hung_up) {
    SteadyClock::time_point deadline{};
    bool writing = false;
    {
        // Only a snapshot is taken under the lock, so senders are not blocked during the poll. A
        // line queued just after it raises the wake signal, which ends the poll.
        std::lock_guard guard(_write_lock);
        writing = !_waiting.empty();
        if (writing) {
            deadline = _waiting.front().deadline;
        }
    }
    // POLLOUT is asked for only when something waits; a socket with room would otherwise end each
    // poll at once and keep the thread busy.
    const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
    pollfd watched[2] = {{_fd.get(), events, 0}, {_wake.fd(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, writing ? remaining_ms(deadline) : -1);
    // Poll reports these two even when no events were asked for, which is how write_while notices
    // the end without reading.
    hung_up = ready > 0 && (watched[0].revents & (POLLHUP | POLLERR)) != 0;
    if (ready > 0 && watched[1].revents != 0) {
        // Without clearing, the next poll would return at once. It happens before the flush and
        // before the caller asks its condition again, so a signal that comes later still ends the
        // next wait.
        _wake.clear();
    }
    return _flush_waiting();
}

// The end of the connection ends the wait too: the next read finds it.
Result ControlConnection::write_while(const std::function<bool()> &waiting) {
    // The condition is called without the write lock held. Whoever changes its answer has to do so
    // before calling wake, or the thread may go back to sleep on the old answer.
    bool hung_up = false;
    while (!hung_up && waiting()) {
        if (Result written = _wait_and_write(false, hung_up); !written.ok()) {
            return written;
        }
    }
    return {};
}

Result ControlConnection::_read_line(std::string &line) {
    // Allocated at the first read and reused for the later ones.
    if (_chunk.empty()) {
        _chunk.resize(kReadChunkBytes);
    }
    for (;;) {
        // Lines already received come out before the socket is touched. If one chunk brings two
        // and a half lines, two calls return from the buffer and the third reads on for the rest.
        switch (_lines.next(line)) {
        case remote::LineReader::Status::Line:
            return {};
        case remote::LineReader::Status::TooLong:
            return Result::failed(Kind::ReadFailed, "control line too long");
        case remote::LineReader::Status::NeedMore:
            break;
        }
        const ssize_t received = ::recv(_fd.get(), _chunk.data(), _chunk.size(), MSG_DONTWAIT);
        if (received > 0) {
            _lines.feed(std::string_view(_chunk.data(), static_cast<std::size_t>(received)));
            continue;
        }
        if (received == 0) {
            // An unfinished last line is still delivered; the call after it finds nothing left and
            // answers Ended.
            return _lines.take_rest(line) ? Result{} : Result{Kind::Ended, {}};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Result::failed(Kind::ReadFailed, system_error_text(errno));
        }
        // The hang-up flag is not acted on here: the next recv first returns the data still
        // buffered, then the end or the error.
        bool hung_up = false;
        if (Result written = _wait_and_write(true, hung_up); !written.ok()) {
            return written;
        }
    }
}

Result ControlConnection::shut_down() {
    // ENOTCONN means the connection is already gone, which is what was asked for. The descriptor
    // stays open, so other threads still using it keep a valid number.
    if (::shutdown(_fd.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
        return Result::failed(Kind::Failed, system_error_text(errno));
    }
    return {};
}

} // namespace sv::client_app
