#pragma once
// Owning holder of one POSIX file descriptor: closed exactly once, when the holder goes.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sv::client_app {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : _fd(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept
        : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }

    // Closes the descriptor; returns the close error (0 when none). EINTR still releases the
    // descriptor on Linux, so it is never retried.
    int reset() {
        if (_fd < 0) {
            return 0;
        }
        const int rc = ::close(std::exchange(_fd, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int _fd = -1;
};

} // namespace sv::client_app
