#include "video_receiver.h"

#include "core/logging.h"
#include "internal/frame_assembler.h"
#include "internal/relay_queue.h"
#include "internal/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <string>

namespace sv {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("client_app.video_receiver");
    return instance;
}

constexpr int kReceiveTimeoutMs = 200;
constexpr auto kStopWait = std::chrono::milliseconds(500);
constexpr int kReceiveBufferBytes = 1048576;
constexpr std::size_t kMaxQueuedFrames = 8;

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString os_error_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Resolves the bind address; nothing with the failure's description in `error`.
std::optional<in_addr> resolve_ipv4(const std::string &host, QString &error) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = QString::fromLocal8Bit(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return std::nullopt;
    }
    address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

} // namespace

// What receive threads hand to the receiver's thread: a frame, or a status text.
struct UdpVideoReceiver::Relay {
    struct Delivery {
        std::uint64_t run_id = 0;
        QImage frame;
        QString status;
    };
    // Decoded frames waiting for a busy owner are bounded; the oldest gives way.
    client_app::RelayQueue<Delivery> queue{kMaxQueuedFrames};
};

// One run, from start to the end of its receive thread. The socket descriptor is owned here
// and closed only when both the receiver and the thread have let go, so the thread never reads
// from a descriptor number that was reused; `stop` releases the socket itself earlier by
// putting an inert descriptor in its place.
struct UdpVideoReceiver::Run {
    client_app::UniqueFd sock;
    client_app::UniqueFd wake; // eventfd that stop signals to end a waiting receive at once
    bool filter_sender = false;
    in_addr sender{};
    std::uint64_t id = 0;
    std::shared_ptr<Relay> relay;
    std::atomic<bool> stopping{false};

    std::mutex done_lock;
    std::condition_variable done_cv;
    bool done = false;

    void finish() {
        {
            std::lock_guard guard(done_lock);
            done = true;
        }
        done_cv.notify_all();
    }
    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock guard(done_lock);
        return done_cv.wait_for(guard, limit, [this] { return done; });
    }
};

UdpVideoReceiver::UdpVideoReceiver(QObject *parent)
    : QObject(parent)
    , _relay(std::make_shared<Relay>()) {
    _relay_notifier = _relay->queue.attach([this](Relay::Delivery &delivery) {
        {
            std::lock_guard guard(_lock);
            if (!_run_state || _run_state->id != delivery.run_id) {
                return; // from a run that has been stopped
            }
        }
        if (delivery.status.isEmpty()) {
            emit frame_available(delivery.frame);
        } else {
            emit status_changed(delivery.status);
        }
    });
    if (!_relay_notifier) {
        logger()->debug("Cannot relay frames: {}", std::strerror(errno));
    }
}

UdpVideoReceiver::~UdpVideoReceiver() {
    stop();
}

int UdpVideoReceiver::start(const QString &host, int port, const QHostAddress &sender) {
    stop();

    QString bind_host = host.trimmed();
    if (bind_host.isEmpty()) {
        bind_host = QStringLiteral("0.0.0.0");
    }
    if (port < 0) {
        port = 0;
    }

    auto run = std::make_shared<Run>();
    run->relay = _relay;
    QString failure;
    const auto fail = [&]() {
        emit status_changed(QStringLiteral("Video UDP bind failed: ") + failure);
        if (const int close_error = run->sock.reset(); close_error != 0) {
            logger()->debug("Error closing socket after bind failure: {}",
                            std::strerror(close_error));
        }
        return 0;
    };

    if (!sender.isNull()) {
        bool ipv4 = false;
        const quint32 address = sender.toIPv4Address(&ipv4);
        if (!ipv4) {
            failure =
                QStringLiteral("sender address %1 is not an IPv4 address").arg(sender.toString());
            return fail();
        }
        run->filter_sender = true;
        run->sender.s_addr = htonl(address);
    }

    run->sock = client_app::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!run->sock.valid()) {
        failure = os_error_text(errno);
        return fail();
    }
    const int one = 1;
    const int buffer = kReceiveBufferBytes;
    if (::setsockopt(run->sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(run->sock.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0) {
        failure = os_error_text(errno);
        return fail();
    }
    if (port > 65535) {
        failure = QStringLiteral("port must be 0-65535");
        return fail();
    }
    const auto address = resolve_ipv4(bind_host.toStdString(), failure);
    if (!address) {
        return fail();
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr = *address;
    if (::bind(run->sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        failure = os_error_text(errno);
        return fail();
    }
    socklen_t length = sizeof local;
    if (::getsockname(run->sock.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        failure = os_error_text(errno);
        return fail();
    }
    run->wake = client_app::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!run->wake.valid()) {
        failure = os_error_text(errno);
        return fail();
    }
    const int bound_port = ntohs(local.sin_port);

    {
        std::lock_guard guard(_lock);
        run->id = ++_next_run_id;
        _run_state = run;
        _running = true;
        _thread = std::thread([run] { _run(run); });
    }
    emit status_changed(QStringLiteral("Video relay listening on UDP ") +
                        QString::number(bound_port));
    return bound_port;
}

void UdpVideoReceiver::stop() {
    std::shared_ptr<Run> run;
    std::thread thread;
    bool was_running = false;
    {
        std::lock_guard guard(_lock);
        was_running = std::exchange(_running, false);
        run = std::move(_run_state);
        _run_state.reset();
        thread = std::move(_thread);
    }
    if (run) {
        run->stopping.store(true);
        const std::uint64_t signal = 1;
        [[maybe_unused]] const ssize_t written = ::write(run->wake.get(), &signal, sizeof signal);
        const bool ended = run->wait_done(kStopWait);
        if (thread.joinable()) {
            if (ended) {
                thread.join();
            } else {
                thread.detach();
            }
        }
        if (!ended) {
            // The late thread keeps the descriptor number; the socket (and its port) goes now.
            client_app::UniqueFd inert(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!inert.valid() || ::dup2(inert.get(), run->sock.get()) < 0) {
                logger()->debug("Error closing video UDP socket: {}", std::strerror(errno));
            }
        }
        run.reset(); // closes the socket unless the late thread still holds the run
    }
    if (was_running) {
        emit status_changed(QStringLiteral("Video relay stopped."));
    }
}

bool UdpVideoReceiver::is_running() const {
    std::lock_guard guard(_lock);
    return _running;
}

int UdpVideoReceiver::local_port() const {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(_lock);
        run = _run_state;
    }
    if (!run) {
        return 0;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(run->sock.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        logger()->debug("Failed to get local port: {}", std::strerror(errno));
        return 0;
    }
    return ntohs(local.sin_port);
}

void UdpVideoReceiver::_run(const std::shared_ptr<Run> &run) {
    client_app::FrameAssembler assembler;
    std::array<char, client_app::kRelayDatagramMax> buffer{};

    const auto hand_over = [&run](QImage frame, QString status) {
        if (!run->stopping.load()) {
            run->relay->queue.push({run->id, std::move(frame), std::move(status)});
        }
    };

    while (!run->stopping.load()) {
        // Read what is there first; wait (up to the receive time-out, or until stop wakes
        // us) only when the socket is empty.
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        const ssize_t received =
            ::recvfrom(run->sock.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(&source), &source_length);
        if (received < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                if (!run->stopping.load()) {
                    // Reception is over for this run; say so instead of going quiet.
                    logger()->debug("Video recv loop ended: {}", std::strerror(error));
                    hand_over(QImage(), QStringLiteral("Video relay receive failed: ") +
                                            os_error_text(error));
                }
                break;
            }
            std::array<pollfd, 2> watched{
                {{run->sock.get(), POLLIN, 0}, {run->wake.get(), POLLIN, 0}}};
            const int ready = ::poll(watched.data(), watched.size(), kReceiveTimeoutMs);
            if (ready == 0) {
                assembler.collect_garbage(monotonic_seconds());
            } else if (ready > 0 && watched[1].revents != 0) {
                break;
            }
            continue;
        }
        if (run->filter_sender && source.sin_addr.s_addr != run->sender.s_addr) {
            continue;
        }
        const auto slice =
            client_app::parse_relay_datagram(QByteArrayView(buffer.data(), received));
        if (!slice) {
            continue;
        }
        const double now = monotonic_seconds();
        const auto frame =
            assembler.store(slice->frame_id, slice->index, slice->count, slice->payload, now);
        if (frame) {
            const QImage image = QImage::fromData(*frame, "JPG");
            if (!image.isNull()) {
                hand_over(image, QString());
            }
        }
        assembler.collect_garbage(monotonic_seconds());
    }
    run->finish();
}

} // namespace sv
