#pragma once
// Owning holder of one POSIX file descriptor: closed exactly once, when the holder goes or is
// reset. Move-only; every descriptor the program opens itself lives in one of these.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sv::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : _fd(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept
        : _fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset();
            _fd = other.release();
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(_fd, -1); }

    // Closes the descriptor; returns the close error (0 when none). EINTR still releases the
    // descriptor on Linux, so it is never retried, and it is no error.
    int reset() {
        if (_fd < 0) {
            return 0;
        }
        const int rc = ::close(release());
        return rc == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int _fd = -1;
};

} // namespace sv::platform
