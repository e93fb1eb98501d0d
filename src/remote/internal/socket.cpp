/*
 * Wraps socket calls so that a failed one comes back as an Outcome holding its errno, which
 * last_error() has to read before another call overwrites it. Sending and receiving run through
 * retry_eintr(), so a signal does not show up as a failure. connect() puts the descriptor into
 * non-blocking mode to bound its wait, then sets the earlier flags again. The free functions turn
 * host text into the sockaddr_in that bind(), connect() and send_to() take.
 */
#include "socket.h"

#include "core/platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace sv::remote::net {

namespace {

Outcome<> last_error() {
    return system_failure(errno);
}

// errno is looked at only after a negative result, as success leaves it unspecified. On return it
// still belongs to the last attempt, so last_error() may follow directly.
template <typename Call> auto retry_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

} // namespace

Socket Socket::create(int domain, int type, int protocol) {
    platform::UniqueFd fd;
    if (const Outcome<> opened = platform::open_socket(domain, type, protocol, fd); !opened.ok())
        throw std::system_error(opened.kind, "socket");
    // release() ends the local owner's hold; otherwise both objects would close the same
    // descriptor.
    return Socket(fd.release());
}

Outcome<> Socket::close() {
    // close(2) is not retried on EINTR: the descriptor is gone either way.
    if (const int error = _fd.reset(); error != 0)
        return system_failure(error);
    return {};
}

Outcome<> Socket::set_option(int level, int name, int value) {
    if (::setsockopt(fd(), level, name, &value, sizeof value) != 0)
        return last_error();
    return {};
}

Outcome<> Socket::set_timeout_option(int name, double seconds) {
    // The negated comparison also catches NaN. For SO_RCVTIMEO and SO_SNDTIMEO the resulting 0
    // means no time-out at all.
    if (!(seconds > 0.0))
        seconds = 0.0;
    timeval tv{};
    // Whole seconds are split off and the rest is scaled: 2.5 gives tv_sec 2 and tv_usec 500000,
    // while 0.0000004 gives two zeros and is raised to one microsecond below.
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0 && seconds > 0.0)
        tv.tv_usec = 1; // a zero timeval would mean "block forever"
    if (::setsockopt(fd(), SOL_SOCKET, name, &tv, sizeof tv) != 0)
        return last_error();
    return {};
}

Outcome<> Socket::bind(const sockaddr_in &address) {
    if (::bind(fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return last_error();
    return {};
}

// Waits at most timeout_s; zero, a negative number or NaN checks once without waiting. A failed or
// timed-out attempt leaves the descriptor open for the caller to close.
Outcome<> Socket::connect(const sockaddr_in &address, double timeout_s) {
    const int flags = ::fcntl(fd(), F_GETFL);
    if (flags < 0 || ::fcntl(fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return last_error();
    Outcome<> result;
    if (::connect(fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // After EINTR the attempt goes on in the background, just as after EINPROGRESS, so both
        // wait below instead of calling connect() again.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = last_error();
        } else {
            using Clock = std::chrono::steady_clock;
            // A fixed deadline keeps signals from stretching the wait: interrupted 300 ms into a 1
            // s time-out, the next poll() gets about 700 ms.
            const auto deadline =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0));
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                pollfd pfd{fd(), POLLOUT, 0};
                const int ready = ::poll(&pfd, 1, left.count() > 0 ? int(left.count()) : 0);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0) {
                    result = last_error();
                } else if (ready == 0) {
                    // This is ETIMEDOUT, which is_timeout() does not match.
                    result = failure_of(std::make_error_code(std::errc::timed_out));
                } else {
                    int error = 0;
                    socklen_t len = sizeof error;
                    // Writable only means that the attempt has ended; SO_ERROR holds 0 if it
                    // succeeded and the errno of the failure if not.
                    if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                        result = last_error();
                    else if (error != 0)
                        result = system_failure(error);
                }
                break;
            }
        }
    }
    // The flags go back on success and failure alike. An error here is reported only when there is
    // no earlier one, so the first cause is kept.
    if (::fcntl(fd(), F_SETFL, flags) != 0 && result.ok())
        result = last_error();
    return result;
}

Outcome<> Socket::shutdown(int how) {
    if (::shutdown(fd(), how) != 0)
        return last_error();
    return {};
}

std::optional<sockaddr_in> Socket::local_address() const {
    sockaddr_in address{};
    socklen_t len = sizeof address;
    if (::getsockname(fd(), reinterpret_cast<sockaddr *>(&address), &len) != 0 ||
        address.sin_family != AF_INET)
        return std::nullopt;
    return address;
}

// The kernel may take fewer bytes than offered, so the loop goes on from what was sent. After a
// failure some bytes may already be out, and sending the same data again could repeat them.
Outcome<> Socket::send_all(const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent =
            retry_eintr([&] { return platform::send_no_sigpipe(fd(), data, size, 0); });
        if (sent < 0)
            return last_error();
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return {};
}

Outcome<> Socket::receive(char *buffer, std::size_t size, std::size_t &received) {
    received = 0;
    const ssize_t n = retry_eintr([&] { return ::recv(fd(), buffer, size, 0); });
    if (n < 0)
        return last_error();
    received = static_cast<std::size_t>(n);
    return {};
}

Outcome<> Socket::send_to(const char *data, std::size_t size, const sockaddr_in &to) {
    const ssize_t sent = retry_eintr([&] {
        return platform::send_to_no_sigpipe(fd(), data, size, 0,
                                            reinterpret_cast<const sockaddr *>(&to), sizeof to);
    });
    // The count is not compared with size: a datagram goes out whole or not at all.
    if (sent < 0)
        return last_error();
    return {};
}

Outcome<> Socket::receive_from(char *buffer, std::size_t size, std::size_t &received,
                               sockaddr_in &from, int flags) {
    received = 0;
    socklen_t len = sizeof from;
    const ssize_t n = retry_eintr([&] {
        // recvfrom() reads len as the room available and overwrites it, so each try sets it
        // afresh.
        len = sizeof from;
        return ::recvfrom(fd(), buffer, size, flags, reinterpret_cast<sockaddr *>(&from), &len);
    });
    if (n < 0)
        return last_error();
    received = static_cast<std::size_t>(n);
    return {};
}

std::optional<sockaddr_in> ipv4_address(std::string_view host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
        return std::nullopt;
    return address;
}

Outcome<> resolve_ipv4(std::string_view host, int port, sockaddr_in &out) {
    // Numeric text is answered without a lookup. On failure `out` stays untouched.
    if (auto numeric = ipv4_address(host, port)) {
        out = *numeric;
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing an address once per type; the address
    // serves stream sockets too.
    hints.ai_socktype = SOCK_DGRAM;
    platform::AddressList found;
    const std::string text(host);
    if (Outcome<> looked = platform::look_up_addresses(text.c_str(), nullptr, hints, found);
        !looked.ok())
        return looked;
    if (!found)
        return failure_of(std::error_code(EAI_NONAME, platform::resolver_category()));
    // The first address is taken. The lookup was given no service, so the port is filled in
    // afterwards.
    std::memcpy(&out, found->ai_addr, sizeof out);
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return {};
}

std::string ipv4_text(const sockaddr_in &address) {
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return {};
    return text;
}

bool is_timeout(const std::error_code &error) {
    return error.value() == EAGAIN || error.value() == EWOULDBLOCK;
}

} // namespace sv::remote::net
