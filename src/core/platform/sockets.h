#pragma once
// Socket and pipe calls whose Linux forms are not POSIX: descriptors made close-on-exec (and
// non-blocking) as they are created, and sends that never raise SIGPIPE. Linux uses its socket
// type and pipe2 flags and MSG_NOSIGNAL; the portable POSIX build (SV_PORTABLE_POSIX) sets the
// flags with fcntl(2) and keeps SIGPIPE away with SO_NOSIGPIPE where the system has it, else by
// ignoring the signal in the whole process. Also the name lookup, whose answer comes in an owner.

#include "core/platform/unique_fd.h"
#include "core/result.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <system_error>

namespace sv::platform {

enum class Blocking { yes, no };

// socket(2), close-on-exec; non-blocking with Blocking::no, into `opened`. A failure carries the
// errno, and `opened` is not valid.
Outcome<> open_socket(int domain, int type, int protocol, UniqueFd &opened,
                      Blocking blocking = Blocking::yes);

// socketpair(2), both ends close-on-exec; a failure carries the errno.
Outcome<> open_socket_pair(int domain, int type, UniqueFd &first, UniqueFd &second);

// pipe(2), both ends close-on-exec; non-blocking with Blocking::no. A failure carries the errno.
Outcome<> open_pipe(UniqueFd &reading, UniqueFd &writing, Blocking blocking = Blocking::yes);

// send(2) / sendto(2) with `flags`, never raising SIGPIPE on a closed peer (EPIPE instead).
ssize_t send_no_sigpipe(int fd, const void *data, std::size_t size, int flags);
ssize_t send_to_no_sigpipe(int fd, const void *data, std::size_t size, int flags,
                           const sockaddr *to, socklen_t to_size);

struct FreeAddresses {
    void operator()(addrinfo *list) const noexcept { ::freeaddrinfo(list); }
};
// The addresses getaddrinfo(3) found, freed with their owner.
using AddressList = std::unique_ptr<addrinfo, FreeAddresses>;

// The category of getaddrinfo(3)'s EAI_* codes, told in the resolver's own words.
const std::error_category &resolver_category();

// getaddrinfo(3), the addresses in `found`. A failure carries the EAI_* code in
// resolver_category(), or for EAI_SYSTEM the errno; `found` is then empty.
Outcome<> look_up_addresses(const char *host, const char *service, const addrinfo &hints,
                            AddressList &found);

} // namespace sv::platform
