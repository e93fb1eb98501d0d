#pragma once
// Socket calls whose Linux forms are not POSIX: descriptors made close-on-exec (and
// non-blocking) as they are created, and sends that never raise SIGPIPE. Linux uses its socket
// type flags and MSG_NOSIGNAL; the portable POSIX build (SV_PORTABLE_POSIX) sets the flags with
// fcntl(2) and keeps SIGPIPE away with SO_NOSIGPIPE where the system has it, else by ignoring
// the signal in the whole process.

#include "core/platform/unique_fd.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace sv::platform {

enum class Blocking { yes, no };

// socket(2), close-on-exec; non-blocking with Blocking::no. Not valid on failure (errno set).
UniqueFd open_socket(int domain, int type, int protocol, Blocking blocking = Blocking::yes);

// socketpair(2), both ends close-on-exec. False on failure (errno set).
bool open_socket_pair(int domain, int type, UniqueFd &first, UniqueFd &second);

// send(2) / sendto(2) with `flags`, never raising SIGPIPE on a closed peer (EPIPE instead).
ssize_t send_no_sigpipe(int fd, const void *data, std::size_t size, int flags);
ssize_t send_to_no_sigpipe(int fd, const void *data, std::size_t size, int flags,
                           const sockaddr *to, socklen_t to_size);

} // namespace sv::platform
