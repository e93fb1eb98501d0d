// The Linux forms of the kit's calls and their portable POSIX forms beside them. The portable
// forms build where __linux__ is not defined, and on Linux with SV_PORTABLE_POSIX.

#include "core/platform/executable.h"
#include "core/platform/sockets.h"
#include "core/platform/wake_signal.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#if defined(__linux__) && !defined(SV_PORTABLE_POSIX)
// Defined as 1 or 0 in both branches, so the code below tests its value with #if; an #ifdef would
// be true in either build.
#define SV_LINUX_CALLS 1
#include <sys/eventfd.h>
#else
#define SV_LINUX_CALLS 0
#include <csignal>
#include <mutex>
#endif

namespace sv::platform {

namespace {

#if !SV_LINUX_CALLS
// Close-on-exec, and non-blocking when asked; errno kept from a failing call.
bool set_descriptor_flags(int fd, Blocking blocking) {
    // The present flags are read first and the new bit is added to them, because F_SETFD and
    // F_SETFL replace the whole set.
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) {
        return false;
    }
    if (blocking == Blocking::no) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) {
            return false;
        }
    }
    return true;
}

// Without SO_NOSIGPIPE a send to a closed peer raises SIGPIPE; the process ignores it instead.
void keep_sigpipe_away(int fd) {
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;
    // The signal disposition belongs to the process, not to fd, so one call covers every
    // descriptor. A handler installed after that first call is not overwritten by later ones.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
#endif
}
#endif

} // namespace

// A failure does not stop the return: it is kept in _opened of the object handed back. On Linux a
// single eventfd, held in _read, serves both ends, which is why signal() writes to _read there and
// to _write in the pipe form.
WakeSignal WakeSignal::open() {
    WakeSignal wake;
#if SV_LINUX_CALLS
    wake._read = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake._read.valid()) {
        wake._opened = system_failure(errno);
    }
#else
    wake._opened = open_pipe(wake._read, wake._write, Blocking::no);
#endif
    return wake;
}

void WakeSignal::signal() const {
#if SV_LINUX_CALLS
    // An eventfd takes writes of eight bytes and adds the value to its counter, so three signals
    // before a clear() leave it at 3 and readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_read.get(), &one, sizeof one);
#else
    // A full pipe is readable already: the byte that does not fit is not needed.
    const char one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_write.get(), &one, sizeof one);
#endif
}

void WakeSignal::clear() const {
#if SV_LINUX_CALLS
    // One read returns the whole counter and sets it back to zero, however many signals came
    // before. With the counter at zero the non-blocking read fails at once.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(_read.get(), &count, sizeof count);
#else
    // A pipe holds one byte per signal, so it is read until nothing is left: 100 pending signals
    // take reads of 64 and 36 bytes, and a third that fails and ends the loop. This relies on
    // open() having made the pipe non-blocking; otherwise the last read would wait.
    char drained[64];
    while (::read(_read.get(), drained, sizeof drained) > 0) {
    }
#endif
}

Outcome<> open_socket(int domain, int type, int protocol, UniqueFd &opened, Blocking blocking) {
    // Emptied before anything can fail, so a caller reusing the object never mistakes its earlier
    // descriptor for the new socket.
    opened.reset();
#if SV_LINUX_CALLS
    const int flags = SOCK_CLOEXEC | (blocking == Blocking::no ? SOCK_NONBLOCK : 0);
    UniqueFd fd(::socket(domain, type | flags, protocol));
    if (!fd.valid()) {
        return system_failure(errno);
    }
#else
    UniqueFd fd(::socket(domain, type, protocol));
    if (!fd.valid()) {
        return system_failure(errno);
    }
    if (!set_descriptor_flags(fd.get(), blocking)) {
        // The errno is read before the local fd goes out of scope, so closing it cannot change the
        // reported error.
        return system_failure(errno);
    }
    keep_sigpipe_away(fd.get());
#endif
    opened = std::move(fd);
    return {};
}

Outcome<> open_socket_pair(int domain, int type, UniqueFd &first, UniqueFd &second) {
    int ends[2] = {-1, -1};
#if SV_LINUX_CALLS
    if (::socketpair(domain, type | SOCK_CLOEXEC, 0, ends) != 0) {
        return system_failure(errno);
    }
    first = UniqueFd(ends[0]);
    second = UniqueFd(ends[1]);
    return {};
#else
    if (::socketpair(domain, type, 0, ends) != 0) {
        return system_failure(errno);
    }
    // Both ends get owners before any flag is set, so a failure on either one releases both. The
    // caller's first and second are assigned only on success and keep what they held otherwise.
    UniqueFd one(ends[0]);
    UniqueFd other(ends[1]);
    if (!set_descriptor_flags(one.get(), Blocking::yes) ||
        !set_descriptor_flags(other.get(), Blocking::yes)) {
        return system_failure(errno);
    }
    keep_sigpipe_away(one.get());
    keep_sigpipe_away(other.get());
    first = std::move(one);
    second = std::move(other);
    return {};
#endif
}

Outcome<> open_pipe(UniqueFd &reading, UniqueFd &writing, Blocking blocking) {
    int ends[2] = {-1, -1};
#if SV_LINUX_CALLS
    if (::pipe2(ends, O_CLOEXEC | (blocking == Blocking::no ? O_NONBLOCK : 0)) != 0) {
        return system_failure(errno);
    }
    reading = UniqueFd(ends[0]);
    writing = UniqueFd(ends[1]);
    return {};
#else
    if (::pipe(ends) != 0) {
        return system_failure(errno);
    }
    // As with the socket pair, the locals own both ends until every flag is set; reading and
    // writing stay untouched on failure.
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    if (!set_descriptor_flags(read_end.get(), blocking) ||
        !set_descriptor_flags(write_end.get(), blocking)) {
        return system_failure(errno);
    }
    reading = std::move(read_end);
    writing = std::move(write_end);
    return {};
#endif
}

ssize_t send_no_sigpipe(int fd, const void *data, std::size_t size, int flags) {
#if SV_LINUX_CALLS
    return ::send(fd, data, size, flags | MSG_NOSIGNAL);
#else
    // Repeated for each send because fd may not have come from open_socket().
    keep_sigpipe_away(fd);
    return ::send(fd, data, size, flags);
#endif
}

ssize_t send_to_no_sigpipe(int fd, const void *data, std::size_t size, int flags,
                           const sockaddr *to, socklen_t to_size) {
#if SV_LINUX_CALLS
    return ::sendto(fd, data, size, flags | MSG_NOSIGNAL, to, to_size);
#else
    keep_sigpipe_away(fd);
    return ::sendto(fd, data, size, flags, to, to_size);
#endif
}

const std::error_category &resolver_category() {
    class Category final : public std::error_category {
    public:
        const char *name() const noexcept override { return "resolver"; }
        std::string message(int code) const override { return ::gai_strerror(code); }
    };
    // Error codes compare their categories by address, so all callers must get this one instance.
    static const Category category;
    return category;
}

Outcome<> look_up_addresses(const char *host, const char *service, const addrinfo &hints,
                            AddressList &found) {
    addrinfo *list = nullptr;
    const int rc = ::getaddrinfo(host, service, &hints, &list);
    // Saved before found.reset(), which may free an earlier list and change errno.
    const int error = errno;
    found.reset(rc == 0 ? list : nullptr);
    if (rc == EAI_SYSTEM) {
        return system_failure(error);
    }
    // The remaining codes are getaddrinfo's own numbers, not errno values, so they carry the
    // resolver category to get the right message.
    if (rc != 0) {
        return failure_of(std::error_code(rc, resolver_category()));
    }
    return {};
}

std::filesystem::path executable_path() {
#if SV_LINUX_CALLS
    // With an error code passed in, a failed read does not throw but falls through to Qt's answer
    // below.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        return self;
    }
#endif
    if (QCoreApplication::instance() != nullptr) {
        return std::filesystem::path(QCoreApplication::applicationFilePath().toStdString());
    }
    return {};
}

} // namespace sv::platform
