#include "discovery.h"

#include "core/logging.h"
#include "core/loose_values.h"
#include "core/platform/stoppable_worker.h"
#include "core/result.h"
#include "core/utf8.h"
#include "internal/socket.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <tuple>

namespace sv::remote {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("remote.discovery");
    return instance;
}

// The failure printed below a log message: which step failed, and the system's description.
std::string attached(std::string_view step, const Outcome<> &failure) {
    return fmt::format("\n{} failed: {}", step, failure.reason);
}

std::string endpoint(std::string_view host, int port) {
    return fmt::format("{}:{}", host, port);
}

constexpr std::size_t kDatagramBufferBytes = 2048;

} // namespace

// --- Scanner ----------------------------------------------------------------------------------

LanDiscoveryScanner::LanDiscoveryScanner(double ttl_s, ScannerOptions options)
    : _ttl_s(ttl_s > 1.0 ? ttl_s : 1.0) // NaN also gives 1.0
    , _options(std::move(options))
    , _sock(std::make_unique<net::Socket>(_open_socket(_options))) {}

LanDiscoveryScanner::~LanDiscoveryScanner() {
    close();
}

net::Socket LanDiscoveryScanner::_open_socket(const ScannerOptions &options) {
    net::Socket sock = net::Socket::create(AF_INET, SOCK_DGRAM);
    if (options.reuse_address) {
        if (const Outcome<> set = sock.set_option(SOL_SOCKET, SO_REUSEADDR, 1); !set.ok())
            throw std::system_error(set.kind, "SO_REUSEADDR");
    }
#ifdef SO_REUSEPORT
    if (options.reuse_port) {
        if (const Outcome<> set = sock.set_option(SOL_SOCKET, SO_REUSEPORT, 1); !set.ok())
            logger()->debug("SO_REUSEPORT not available{}", attached("setting SO_REUSEPORT", set));
    }
#endif
    const auto address = net::ipv4_address(options.bind_address, options.port);
    const Outcome<> bound =
        address ? sock.bind(*address)
                : failure_of(std::make_error_code(std::errc::address_not_available));
    if (!bound.ok()) {
        logger()->warn("Discovery port {} unavailable \u2014 automatic server discovery is off; "
                       "enter the server address manually{}",
                       options.port,
                       attached("binding " + endpoint(options.bind_address, options.port), bound));
        return {};
    }
    if (options.receive_buffer_bytes > 0) {
        if (const Outcome<> set =
                sock.set_option(SOL_SOCKET, SO_RCVBUF, options.receive_buffer_bytes);
            !set.ok())
            logger()->debug("Discovery receive buffer not enlarged{}",
                            attached("setting SO_RCVBUF", set));
    }
    // Polls read without waiting; the time-out is the bound should a read ever block.
    if (const Outcome<> set = sock.set_timeout_option(SO_RCVTIMEO, options.receive_timeout_s);
        !set.ok())
        throw std::system_error(set.kind, "SO_RCVTIMEO");
    return sock;
}

// The cache's stamps and the poll's deadline are kept as the clock's seconds.
double LanDiscoveryScanner::_now() const {
    return std::chrono::duration<double>(clock_now(_options.clock).time_since_epoch()).count();
}

bool LanDiscoveryScanner::available() const {
    return _sock->valid();
}

int LanDiscoveryScanner::local_port() const {
    if (!_sock->valid())
        return 0;
    const auto address = _sock->local_address();
    return address ? ntohs(address->sin_port) : 0;
}

void LanDiscoveryScanner::close() {
    if (!_sock->valid())
        return;
    if (const Outcome<> closed = _sock->close(); !closed.ok())
        logger()->debug("Failed to close scanner socket{}", attached("closing the socket", closed));
}

std::vector<ServerAdvert> LanDiscoveryScanner::poll(double timeout_s) {
    const double deadline = _now() + (timeout_s > 0.0 ? timeout_s : 0.0);
    const std::size_t most = std::max<std::size_t>(_options.max_datagrams_per_poll, 1);
    char buffer[kDatagramBufferBytes];
    // Every advert queued since the last poll is read now, without waiting for more: what
    // waits longer may be lost when the queue fills. The count and the deadline bound the
    // caller's time when the queue refills as fast as it is read.
    for (std::size_t handled = 0; _sock->valid() && handled < most; ++handled) {
        std::size_t received = 0;
        sockaddr_in from{};
        if (!_sock->receive_from(buffer, sizeof buffer, received, from, MSG_DONTWAIT).ok())
            break; // the queue is empty, or any other failure: stop reading for this poll
        // The advert names the server's address (a server may advertise a host name or another
        // of its addresses); the sender keeps an entry of its own.
        if (const std::optional<Json> data = decode_json(std::string_view(buffer, received))) {
            if (std::optional<ServerAdvert> advert = ServerAdvert::from_dict(*data))
                _store(net::ipv4_text(from), std::move(*advert), _now());
        }
        if (_now() >= deadline)
            break;
    }

    const double now = _now();
    std::vector<const Entry *> alive;
    for (auto it = _cache.begin(); it != _cache.end();) {
        if (now - it->second.stamp <= _ttl_s) {
            alive.push_back(&it->second);
            ++it;
        } else {
            it = _cache.erase(it);
        }
    }
    // By host, name and port; among entries that agree in all three, the one heard last first.
    std::sort(alive.begin(), alive.end(), [](const Entry *a, const Entry *b) {
        return std::tie(a->advert.host, a->advert.name, a->advert.control_port, b->heard) <
               std::tie(b->advert.host, b->advert.name, b->advert.control_port, a->heard);
    });
    std::vector<ServerAdvert> listed;
    listed.reserve(alive.size());
    const Entry *previous = nullptr;
    for (const Entry *entry : alive) {
        if (previous != nullptr && previous->advert.host == entry->advert.host &&
            previous->advert.name == entry->advert.name &&
            previous->advert.control_port == entry->advert.control_port)
            continue;
        listed.push_back(entry->advert);
        previous = entry;
    }
    return listed;
}

void LanDiscoveryScanner::_store(std::string sender, ServerAdvert advert, double stamp) {
    Key key(advert.host, std::move(sender));
    if (const auto it = _cache.find(key); it != _cache.end()) {
        it->second = Entry{std::move(advert), stamp, ++_heard};
        return;
    }
    const std::size_t bound = std::max<std::size_t>(_options.max_servers, 1);
    if (_cache.size() >= bound) {
        // Full: only an entry past its time-to-live makes room. A server that still
        // advertises is never pushed out by newcomers, however many come.
        std::erase_if(_cache,
                      [&](const auto &entry) { return stamp - entry.second.stamp > _ttl_s; });
        if (_cache.size() >= bound)
            return;
    }
    _cache.emplace(std::move(key), Entry{std::move(advert), stamp, ++_heard});
}

// --- Broadcaster ------------------------------------------------------------------------------

// The advert to send, swapped whole under a short lock so that the thread never reads half of
// an update.
struct LanDiscoveryBroadcaster::AdvertSlot {
    std::mutex mutex;
    ServerAdvert advert;

    ServerAdvert get() {
        std::lock_guard lock(mutex);
        return advert;
    }
};

// One run: its socket, its stop request and its thread. The socket is only used or closed
// under the mutex, so the thread never sends on a closed descriptor.
struct LanDiscoveryBroadcaster::Run {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop_requested = false;
    net::Socket sock;
    platform::StoppableWorker worker;
};

LanDiscoveryBroadcaster::LanDiscoveryBroadcaster(ServerAdvert advert, double interval_s,
                                                 std::string bind_ip, std::string broadcast_addr,
                                                 BroadcasterOptions options)
    : _advert(std::make_shared<AdvertSlot>())
    , _interval_s(interval_s > 0.2 ? interval_s : 0.2) // NaN also gives 0.2
    , _bind_ip(sv::utf8::trim(bind_ip))
    , _broadcast_addr(sv::utf8::trim(broadcast_addr))
    , _options(options) {
    _advert->advert = std::move(advert);
}

LanDiscoveryBroadcaster::~LanDiscoveryBroadcaster() {
    stop();
}

void LanDiscoveryBroadcaster::update_advert(ServerAdvert advert) {
    std::lock_guard lock(_advert->mutex);
    _advert->advert = std::move(advert);
}

void LanDiscoveryBroadcaster::start() {
    if (_running)
        return;
    net::Socket sock = net::Socket::create(AF_INET, SOCK_DGRAM);
    if (_options.broadcast) {
        if (const Outcome<> set = sock.set_option(SOL_SOCKET, SO_BROADCAST, 1); !set.ok())
            throw std::system_error(set.kind, "SO_BROADCAST");
    }
    if (_options.reuse_address) {
        if (const Outcome<> set = sock.set_option(SOL_SOCKET, SO_REUSEADDR, 1); !set.ok())
            throw std::system_error(set.kind, "SO_REUSEADDR");
    }
    if (!_bind_ip.empty() && _bind_ip != "0.0.0.0" && _bind_ip != "::") {
        const auto address = net::ipv4_address(_bind_ip, 0);
        const Outcome<> bound =
            address ? sock.bind(*address)
                    : failure_of(std::make_error_code(std::errc::address_not_available));
        if (!bound.ok())
            logger()->debug("Discovery broadcaster could not bind {}{}", _bind_ip,
                            attached("binding " + _bind_ip, bound));
    }

    auto run = std::make_shared<Run>();
    run->sock = std::move(sock);
    const std::string destination = _broadcast_addr.empty() ? "255.255.255.255" : _broadcast_addr;
    const Outcome<> started = run->worker.start(
        [run, advert = _advert, destination, port = _options.port, interval_s = _interval_s] {
            _run(run, advert, destination, port, interval_s);
        });
    if (!started.ok()) {
        // The new socket goes with the run; a later start may succeed.
        logger()->warn("Discovery broadcaster could not start: {}", started.reason);
        throw std::system_error(started.kind, "Discovery broadcaster could not start a thread");
    }
    _current = std::move(run);
    _running = true;
}

void LanDiscoveryBroadcaster::stop() {
    _running = false;
    std::shared_ptr<Run> run = std::move(_current);
    if (!run)
        return;
    {
        std::lock_guard lock(run->mutex);
        run->stop_requested = true;
        if (run->sock.valid()) {
            if (const Outcome<> closed = run->sock.close(); !closed.ok())
                logger()->debug("Failed to close broadcaster socket{}",
                                attached("closing the socket", closed));
        }
    }
    run->cv.notify_all();
    // Left behind, it ends at its next test of the stop request.
    run->worker.stop(std::chrono::milliseconds(200));
}

void LanDiscoveryBroadcaster::_run(std::shared_ptr<Run> run, std::shared_ptr<AdvertSlot> advert,
                                   std::string destination, int port, double interval_s) {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval_s));
    for (;;) {
        Outcome<> sent;
        std::string step;
        std::string payload;
        try {
            payload = encode_json(advert->get().to_dict());
        } catch (const std::exception &failure) {
            logger()->debug("Failed to send discovery broadcast\nencoding the advert failed: {}",
                            failure.what());
        }
        sockaddr_in target{};
        if (!payload.empty()) {
            sent = net::resolve_ipv4(destination, port, target);
            if (!sent.ok())
                step = "looking up the destination " + sv::values::repr(destination);
        }
        {
            std::unique_lock lock(run->mutex);
            if (run->stop_requested)
                break;
            if (!payload.empty() && sent.ok()) {
                step = "sending to " + endpoint(destination, port);
                if (run->sock.valid())
                    sent = run->sock.send_to(payload.data(), payload.size(), target);
                else
                    sent = failure_of(std::make_error_code(std::errc::bad_file_descriptor));
            }
        }
        if (!sent.ok())
            logger()->debug("Failed to send discovery broadcast{}", attached(step, sent));
        std::unique_lock lock(run->mutex);
        if (run->cv.wait_for(lock, interval, [&] { return run->stop_requested; }))
            break;
    }
}

} // namespace sv::remote
