#pragma once
// A TCP listener on 127.0.0.1 whose connections never complete: it listens with the smallest
// backlog and never accepts, and its accept queue is filled at once, so the system drops every
// further connection request (SYN). A client connecting to it waits for its own time-out, as
// it would for a host that does not answer.

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sv::test {

class HangingListener {
public:
    // `port` 0: the system chooses.
    explicit HangingListener(quint16 port = 0) {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        if (::bind(_listen, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
            ::listen(_listen, 0) != 0 ||
            ::getsockname(_listen, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return;
        }
        _port = ntohs(address.sin_port);
        // Connections complete until the accept queue is full; the first that does not is
        // the proof that the next one hangs too.
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            _fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0)
                continue;
            if (errno != EINPROGRESS)
                return;
            pollfd watched{fd, POLLOUT, 0};
            if (::poll(&watched, 1, 300) == 0) {
                _hanging = true;
                return;
            }
        }
    }
    ~HangingListener() {
        for (const int fd : _fillers)
            ::close(fd);
        if (_listen >= 0)
            ::close(_listen);
    }
    HangingListener(const HangingListener &) = delete;
    HangingListener &operator=(const HangingListener &) = delete;

    quint16 port() const { return _port; }
    // Listening, and a connection to it was seen to hang.
    bool ready() const { return _hanging; }

private:
    int _listen = -1;
    quint16 _port = 0;
    bool _hanging = false;
    std::vector<int> _fillers;
};

} // namespace sv::test
