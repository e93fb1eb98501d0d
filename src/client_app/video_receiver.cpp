#include "video_receiver.h"

#include "core/logging.h"
#include "core/platform/sockets.h"
#include "core/platform/unique_fd.h"
#include "core/platform/wake_signal.h"
#include "core/relay_queue.h"
#include "core/result.h"
#include "internal/frame_assembler.h"
#include "internal/jpeg_decoder.h"
#include "internal/relay_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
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

double seconds_of(const Clock &clock) {
    return std::chrono::duration<double>(clock_now(clock).time_since_epoch()).count();
}

// A socket address of either family: the relay binds in the family of the control connection.
struct Endpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
};

bool is_wildcard(const QString &host) {
    return host == QLatin1String("0.0.0.0") || host == QLatin1String("::");
}

// A failure that no system call made: the words are the whole of it.
Outcome<> refused(std::string reason) {
    return Outcome<>::failed(std::make_error_code(std::errc::invalid_argument), std::move(reason));
}

// The bind address of `family` into `endpoint`: all interfaces for a wildcard, else `host` as a
// numeric address or a name.
Outcome<> bind_endpoint(int family, const QString &host, int port, Endpoint &endpoint) {
    if (family == AF_INET6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&endpoint.storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(static_cast<uint16_t>(port));
        address->sin6_addr = in6addr_any;
        endpoint.length = sizeof(sockaddr_in6);
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&endpoint.storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(static_cast<uint16_t>(port));
        address->sin_addr.s_addr = htonl(INADDR_ANY);
        endpoint.length = sizeof(sockaddr_in);
    }
    if (is_wildcard(host)) {
        return {};
    }
    const std::string text = host.toStdString();
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    platform::AddressList found;
    if (Outcome<> looked = platform::look_up_addresses(text.c_str(), nullptr, hints, found);
        !looked.ok()) {
        return looked;
    }
    if (!found) {
        return failure_of(std::error_code(EAI_NONAME, platform::resolver_category()));
    }
    std::memcpy(&endpoint.storage, found->ai_addr, found->ai_addrlen);
    endpoint.length = found->ai_addrlen;
    if (family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(&endpoint.storage)->sin6_port =
            htons(static_cast<uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in *>(&endpoint.storage)->sin_port =
            htons(static_cast<uint16_t>(port));
    }
    return {};
}

int port_of(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    }
    return 0;
}

// The relay binds in the control connection's address family, into `family`: an IPv6 control
// connection gets an IPv6 relay. Fails when the server's address is no IP address.
Outcome<> relay_family(const QHostAddress &server, int &family) {
    bool ipv4 = false;
    if (!server.isNull()) {
        server.toIPv4Address(&ipv4);
    }
    if (server.isNull() || ipv4) {
        family = AF_INET;
        return {};
    }
    if (server.protocol() == QAbstractSocket::IPv6Protocol) {
        family = AF_INET6;
        return {};
    }
    return refused(QStringLiteral("server address %1 is not an IP address")
                       .arg(server.toString())
                       .toStdString());
}

// Opens the relay's socket into `sock`, sets it up and binds it; the bound port in `bound_port`
// (the caller closes `sock` on a failure).
Outcome<> bind_relay_socket(platform::UniqueFd &sock, int family, const QString &bind_host,
                            int port, int &bound_port) {
    if (Outcome<> opened = platform::open_socket(family, SOCK_DGRAM, 0, sock); !opened.ok()) {
        return opened;
    }
    const int one = 1;
    const int buffer = kReceiveBufferBytes;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
        (family == AF_INET6 &&
         ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)) {
        return system_failure(errno);
    }
    if (port > 65535) {
        return refused("port must be 0-65535");
    }
    Endpoint local;
    if (Outcome<> found = bind_endpoint(family, bind_host, port, local); !found.ok()) {
        return found;
    }
    if (::bind(sock.get(), local.get(), local.length) != 0) {
        return system_failure(errno);
    }
    socklen_t length = sizeof local.storage;
    if (::getsockname(sock.get(), local.get(), &length) != 0) {
        return system_failure(errno);
    }
    bound_port = port_of(local.storage);
    return {};
}

// Counts a thread in `count` for the life of the object.
class Counted {
public:
    explicit Counted(std::atomic<int> &count)
        : _count(count) {
        ++_count;
    }
    ~Counted() { --_count; }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;

private:
    std::atomic<int> &_count;
};

} // namespace

// What receive threads hand to the receiver's thread: a frame, or a status text.
struct UdpVideoReceiver::Relay {
    struct Delivery {
        std::uint64_t run_id = 0;
        QImage frame;
        QString status;
    };
    // Decoded frames waiting for a busy owner are bounded; the oldest gives way.
    RelayQueue<Delivery> queue{kMaxQueuedFrames};
    // The device pixels the picture is painted at (width in the high half), 0 when unknown:
    // the receive thread decodes no larger than that needs.
    std::atomic<std::uint64_t> painted_size{0};
    std::atomic<int> threads{0};  // receive threads running
    std::atomic<int> decoding{0}; // of which decoding a frame
};

// One run, from start to the end of its receive thread. The socket descriptor is owned here
// and closed only when both the receiver and the thread have let go, so the thread never reads
// from a descriptor number that was reused; `stop` releases the socket itself earlier by
// putting an inert descriptor in its place.
struct UdpVideoReceiver::Run {
    platform::UniqueFd sock;
    platform::WakeSignal wake; // what stop signals to end a waiting receive at once
    std::uint64_t id = 0;
    std::shared_ptr<Relay> relay;
    std::atomic<bool> stopping{false};
    Clock clock;                                     // read by the receive thread only
    std::optional<client_app::SourceAddress> server; // the control connection's peer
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
        logger()->debug("Cannot relay frames: {}", system_error_text(errno));
    }
}

UdpVideoReceiver::~UdpVideoReceiver() {
    stop();
}

int UdpVideoReceiver::start(const QString &host, int port, const QHostAddress &server) {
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
    run->server = client_app::SourceAddress::from(server);
    {
        std::lock_guard guard(_lock);
        run->clock = _clock;
    }
    int family = AF_INET;
    int bound_port = 0;
    Outcome<> opened = relay_family(server, family);
    if (opened.ok()) {
        opened = bind_relay_socket(run->sock, family, bind_host, port, bound_port);
    }
    if (opened.ok()) {
        run->wake = platform::WakeSignal::open();
        opened = run->wake.opened();
    }
    if (!opened.ok()) {
        emit status_changed(QStringLiteral("Video UDP bind failed: ") +
                            QString::fromStdString(opened.reason));
        if (const int close_error = run->sock.reset(); close_error != 0) {
            logger()->debug("Error closing socket after bind failure: {}",
                            system_error_text(close_error));
        }
        return 0;
    }
    if (!_start_run(run)) {
        return 0;
    }
    emit status_changed(QStringLiteral("Video relay listening on UDP ") +
                        QString::number(bound_port));
    return bound_port;
}

bool UdpVideoReceiver::_start_run(const std::shared_ptr<Run> &run) {
    Outcome<> started;
    {
        std::lock_guard guard(_lock);
        run->id = ++_next_run_id;
        _run_state = run;
        _running = true;
        started = _worker.start([run] { _run(run); });
        if (!started.ok()) {
            _run_state.reset();
            _running = false;
        }
    }
    if (started.ok()) {
        return true;
    }
    // The receiver stays stopped and may be started again later.
    const std::string &reason = started.reason;
    logger()->warn("Video relay could not start: {}", reason);
    emit status_changed(QStringLiteral("Video relay could not start: ") +
                        QString::fromStdString(reason));
    if (const int close_error = run->sock.reset(); close_error != 0) {
        logger()->debug("Error closing video UDP socket: {}", system_error_text(close_error));
    }
    return false;
}

void UdpVideoReceiver::stop() {
    std::shared_ptr<Run> run;
    platform::StoppableWorker worker;
    bool was_running = false;
    {
        std::lock_guard guard(_lock);
        was_running = std::exchange(_running, false);
        run = std::move(_run_state);
        _run_state.reset();
        worker = std::move(_worker);
    }
    if (run) {
        run->stopping.store(true);
        run->wake.signal();
        const bool ended = worker.stop(kStopWait);
        if (!ended) {
            // The late thread keeps the descriptor number; the socket (and its port) goes now.
            platform::UniqueFd inert(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!inert.valid() || ::dup2(inert.get(), run->sock.get()) < 0) {
                logger()->debug("Error closing video UDP socket: {}", system_error_text(errno));
            }
        }
        run.reset(); // closes the socket unless the late thread still holds the run
    }
    if (was_running) {
        emit status_changed(QStringLiteral("Video relay stopped."));
    }
}

void UdpVideoReceiver::set_painted_size(QSize device_pixels) {
    const std::uint64_t packed = device_pixels.isEmpty()
                                     ? 0
                                     : (std::uint64_t(std::uint32_t(device_pixels.width())) << 32) |
                                           std::uint32_t(device_pixels.height());
    _relay->painted_size.store(packed, std::memory_order_relaxed);
}

void UdpVideoReceiver::set_clock(Clock clock) {
    std::lock_guard guard(_lock);
    _clock = std::move(clock);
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
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(run->sock.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        port_of(local) == 0) {
        logger()->debug("Failed to get local port: {}", system_error_text(errno));
        return 0;
    }
    return port_of(local);
}

int UdpVideoReceiver::receive_threads() const {
    return _relay->threads.load();
}

int UdpVideoReceiver::decoding_threads() const {
    return _relay->decoding.load();
}

namespace {

// What one receive thread keeps across datagrams: the stream (its source and partial frames),
// the decoder and its buffers, and the datagram being read with its source address.
class Reception {
public:
    Reception(int sock, Clock clock, std::optional<client_app::SourceAddress> server)
        : _sock(sock)
        , _clock(std::move(clock))
        , _stream(server) {}

    // Reads one datagram without waiting: its size, or -1 with errno set.
    ssize_t receive() {
        _source_length = sizeof _source;
        return ::recvfrom(_sock, _buffer.data(), _buffer.size(), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr *>(&_source), &_source_length);
    }

    // Stores the datagram just received when its source is the stream's; the frame it
    // completes, if any. Datagrams of any other source are dropped before reassembly.
    std::optional<QByteArray> take(ssize_t received) {
        const auto slice =
            client_app::parse_relay_datagram(QByteArrayView(_buffer.data(), received));
        if (!slice) {
            return std::nullopt;
        }
        const auto source =
            client_app::SourceAddress::from(reinterpret_cast<const sockaddr *>(&_source));
        if (!source) {
            return std::nullopt;
        }
        const double now = seconds_of(_clock);
        auto frame = _stream.store(*source, *slice, now);
        const client_app::FrameLimits &limits = _stream.frames().limits();
        if (slice->count > limits.max_chunk_count && !_named_oversized &&
            _stream.source() == source) {
            _named_oversized = true; // said once per run, of the stream's own frames
            logger()->warn("Video frames of {} slices dropped: a frame may have at most {} "
                           "slices of {} bytes",
                           slice->count, limits.max_chunk_count, client_app::kRelayPayloadMax);
        }
        _stream.collect_garbage(now);
        return frame;
    }

    void collect_garbage() { _stream.collect_garbage(seconds_of(_clock)); }

    // Decodes `jpeg`, and the frames that complete while a costly one decodes: such a decode
    // reads on (through take, so only the stream's datagrams count) and gives way to the first
    // frame of the stream completed meanwhile, so one costly frame costs the stream the time
    // until its next frame at most. One decode at a time; `hand_over` gets every picture that
    // decodes.
    template <class HandOver>
    void decode(QByteArray jpeg, QSize painted, const std::atomic<bool> &stopping,
                HandOver hand_over) {
        std::optional<QByteArray> next;
        const std::function<bool()> newer_frame_waiting = [this, &next] {
            // Datagrams that keep coming faster than they are stored end the look after a
            // while: the decode goes on, and the next row of macroblocks looks again.
            for (int i = 0; i < kDatagramsPerLook; ++i) {
                const ssize_t received = receive();
                if (received < 0) {
                    return false; // nothing more, or an error the receive loop meets next
                }
                next = take(received);
                if (next) {
                    return true;
                }
            }
            return false;
        };
        for (;;) {
            QImage image = _decoder.decode(jpeg, painted, &stopping, newer_frame_waiting);
            if (!image.isNull()) {
                hand_over(std::move(image));
            }
            if (!next) {
                return;
            }
            jpeg = std::move(*next);
            next.reset();
        }
    }

private:
    static constexpr int kDatagramsPerLook = 64;

    int _sock;
    Clock _clock;
    client_app::RelayStream _stream;
    client_app::JpegDecoder _decoder;
    std::array<char, client_app::kRelayDatagramMax> _buffer{};
    sockaddr_storage _source{};
    socklen_t _source_length = 0;
    bool _named_oversized = false;
};

} // namespace

void UdpVideoReceiver::_run(const std::shared_ptr<Run> &run) {
    // Counted until the very end, so a stop that saw the thread end sees it uncounted.
    const Counted running(run->relay->threads);
    Reception reception(run->sock.get(), run->clock, run->server);

    const auto hand_over = [&run](QImage frame, QString status) {
        if (!run->stopping.load()) {
            run->relay->queue.push({run->id, std::move(frame), std::move(status)});
        }
    };

    while (!run->stopping.load()) {
        // Read what is there first; wait (up to the receive time-out, or until stop wakes
        // us) only when the socket is empty.
        // Only the stream's source feeds the frames (see RelayStream).
        const ssize_t received = reception.receive();
        if (received < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                if (!run->stopping.load()) {
                    // Reception is over for this run; say so instead of going quiet.
                    const std::string reason = system_error_text(error);
                    logger()->debug("Video recv loop ended: {}", reason);
                    hand_over(QImage(), QStringLiteral("Video relay receive failed: ") +
                                            QString::fromStdString(reason));
                }
                break;
            }
            std::array<pollfd, 2> watched{
                {{run->sock.get(), POLLIN, 0}, {run->wake.fd(), POLLIN, 0}}};
            const int ready = ::poll(watched.data(), watched.size(), kReceiveTimeoutMs);
            if (ready == 0) {
                reception.collect_garbage();
            } else if (ready > 0 && watched[1].revents != 0) {
                break;
            }
            continue;
        }
        auto frame = reception.take(received);
        if (!frame) {
            continue;
        }
        const std::uint64_t painted = run->relay->painted_size.load(std::memory_order_relaxed);
        {
            // A stop gives up the decode: a large frame of many scans may take seconds.
            const Counted decoding(run->relay->decoding);
            reception.decode(
                std::move(*frame), QSize(int(painted >> 32), int(painted & 0xffffffffu)),
                run->stopping,
                [&hand_over](QImage image) { hand_over(std::move(image), QString()); });
        }
        reception.collect_garbage();
    }
}

} // namespace sv
