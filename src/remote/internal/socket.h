#pragma once
// A move-only owner of one POSIX socket descriptor and the few calls the network code makes on
// it. Every call retries EINTR and answers with an Outcome (a failure carries the errno and
// its text); only creation throws. Sends never raise SIGPIPE. The object itself is not
// synchronised: a descriptor must not be closed while another thread may still use it (shut it down
// first, or guard both with one mutex).

#include "core/platform/sockets.h"
#include "core/platform/unique_fd.h"
#include "core/result.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace sv::remote::net {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd)
        : _fd(fd) {}
    Socket(Socket &&other) noexcept = default;
    Socket &operator=(Socket &&other) noexcept = default;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // A new socket (close-on-exec). Throws std::system_error when the system refuses one.
    static Socket create(int domain, int type, int protocol = 0);

    int fd() const { return _fd.get(); }
    bool valid() const { return _fd.valid(); }
    explicit operator bool() const { return valid(); }
    int release() { return _fd.release(); }
    // Closes and forgets the descriptor in every case; a failure is that of close(2).
    Outcome<> close();

    Outcome<> set_option(int level, int name, int value);
    // SO_RCVTIMEO / SO_SNDTIMEO and other timeval options.
    Outcome<> set_timeout_option(int name, double seconds);

    Outcome<> bind(const sockaddr_in &address);
    Outcome<> connect(const sockaddr_in &address, double timeout_s);
    Outcome<> shutdown(int how = SHUT_RDWR);
    // The locally bound address (port included), nothing when unbound or on error.
    std::optional<sockaddr_in> local_address() const;

    // Writes all bytes (stream sockets).
    Outcome<> send_all(const char *data, std::size_t size);
    // One read; `received` is 0 at the orderly end of a stream.
    Outcome<> receive(char *buffer, std::size_t size, std::size_t &received);
    // Datagram I/O. A datagram longer than the buffer is cut to it. `flags` as recvfrom(2)'s
    // (MSG_DONTWAIT: nothing queued is a failure at once, EAGAIN).
    Outcome<> send_to(const char *data, std::size_t size, const sockaddr_in &to);
    Outcome<> receive_from(char *buffer, std::size_t size, std::size_t &received, sockaddr_in &from,
                           int flags = 0);

private:
    platform::UniqueFd _fd;
};

// An IPv4 address from numeric text ("127.0.0.1"); nothing when it is not one.
std::optional<sockaddr_in> ipv4_address(std::string_view host, int port);
// An IPv4 address from numeric text or a host name (resolver lookup for names). A name that
// does not resolve gives the resolver's own error (resolver_category()) and text, so that the
// failure reads as what it is ("Name or service not known"), not as a network error.
Outcome<> resolve_ipv4(std::string_view host, int port, sockaddr_in &out);
// The category of getaddrinfo() failures: the value is the EAI_* code.
using platform::resolver_category;
// Dotted-quad text of an address (without the port).
std::string ipv4_text(const sockaddr_in &address);

// True for the errors that only mean "nothing arrived within the receive time-out".
bool is_timeout(const std::error_code &error);

} // namespace sv::remote::net
