/*
 * Broadcasts the server's advert as a JSON datagram at a fixed interval, from a worker thread,
 * until stopped. Each start() builds a fresh Run, which the object and the thread share, and
 * stop() ends that run through its flag and condition variable. The advert sits in a separate slot
 * that outlives single runs, so an update reaches a running thread without a restart. Two mutexes
 * divide the work: one guards the advert, the other a run's socket and stop flag.
 */
#include "broadcaster.h"

#include "core/logging.h"
#include "core/loose_values.h"
#include "core/platform/stoppable_worker.h"
#include "core/thread_start.h"
#include "core/utf8.h"
#include "remote/internal/socket.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sv::remote {

namespace {

// The server's half of LAN discovery logs where the scanner does.
const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("remote.discovery");
    return instance;
}

// The failure printed below a log message: which step failed, and the system's description.
std::string attached(std::string_view step, const std::error_code &error) {
    return fmt::format("\n{} failed: {}", step, error.message());
}

std::string endpoint(std::string_view host, int port) {
    return fmt::format("{}:{}", host, port);
}

} // namespace

// The advert to send, swapped whole under a short lock so that the thread never reads half of
// an update.
struct LanDiscoveryBroadcaster::AdvertSlot {
    std::mutex mutex;
    ServerAdvert advert;

    // Returns a copy made under the lock, so encoding and sending happen without holding up
    // update_advert().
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
    // Guarded by `mutex` and never reset: a restart makes a new Run, so a thread left over from an
    // earlier one still sees its own request.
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

// Does not wake the thread: during a pause the new advert waits for the next round, up to one
// interval away.
void LanDiscoveryBroadcaster::update_advert(ServerAdvert advert) {
    std::lock_guard lock(_advert->mutex);
    _advert->advert = std::move(advert);
}

void LanDiscoveryBroadcaster::start() {
    if (_running)
        return;
    // The socket stays local until the thread runs, so a throw on the way leaves the broadcaster
    // stopped and start() can be called again.
    net::Socket sock = net::Socket::create(AF_INET, SOCK_DGRAM);
    if (_options.broadcast) {
        if (auto error = sock.set_option(SOL_SOCKET, SO_BROADCAST, 1))
            throw std::system_error(error, "SO_BROADCAST");
    }
    // Has to come before the bind below, which is when the address conflict is judged.
    if (_options.reuse_address) {
        if (auto error = sock.set_option(SOL_SOCKET, SO_REUSEADDR, 1))
            throw std::system_error(error, "SO_REUSEADDR");
    }
    // A blank or wildcard address needs no bind, as the system then picks the source itself.
    // Otherwise port 0 asks for any free port, and a failed bind is only logged: sending goes on
    // from the unbound socket.
    if (!_bind_ip.empty() && _bind_ip != "0.0.0.0" && _bind_ip != "::") {
        std::error_code error;
        if (const auto address = net::ipv4_address(_bind_ip, 0))
            error = sock.bind(*address);
        else
            error = std::make_error_code(std::errc::address_not_available);
        if (error)
            logger()->debug("Discovery broadcaster could not bind {}{}", _bind_ip,
                            attached("binding " + _bind_ip, error));
    }

    auto run = std::make_shared<Run>();
    run->sock = std::move(sock);
    const std::string destination = _broadcast_addr.empty() ? "255.255.255.255" : _broadcast_addr;
    // The lambda holds shared pointers and copies, not `this`, so a thread that outlasts stop() or
    // the destructor still has all it uses.
    const std::error_code thread_error = run->worker.start(
        [run, advert = _advert, destination, port = _options.port, interval_s = _interval_s] {
            _run(run, advert, destination, port, interval_s);
        });
    if (thread_error) {
        // The new socket goes with the run; a later start may succeed.
        logger()->warn("Discovery broadcaster could not start: {}",
                       threads::describe(thread_error));
        throw std::system_error(thread_error, "Discovery broadcaster could not start a thread");
    }
    _current = std::move(run);
    _running = true;
}

void LanDiscoveryBroadcaster::stop() {
    _running = false;
    // Moving the run out makes a second stop(), or one without a start, return just below.
    std::shared_ptr<Run> run = std::move(_current);
    if (!run)
        return;
    {
        // Flag and close share one locked section: the thread tests the flag under the same mutex
        // before it sends, so it cannot reach the closed socket. The lock ends before the worker
        // is stopped, because the thread needs it to see the flag.
        std::lock_guard lock(run->mutex);
        run->stop_requested = true;
        if (run->sock.valid()) {
            if (auto error = run->sock.close())
                logger()->debug("Failed to close broadcaster socket{}",
                                attached("closing the socket", error));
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
        // Fresh in each round, so an old failure is not logged again.
        std::error_code error;
        std::string step;
        std::string payload;
        try {
            // A failed encoding leaves the payload empty, which skips lookup and sending for this
            // round only.
            payload = encode_json(advert->get().to_dict());
        } catch (const std::exception &failure) {
            logger()->debug("Failed to send discovery broadcast\nencoding the advert failed: {}",
                            failure.what());
        }
        sockaddr_in target{};
        if (!payload.empty()) {
            // Done outside the mutex so that a slow lookup cannot block stop(), and repeated each
            // round so that a failed one is retried.
            error = net::resolve_ipv4(destination, port, target);
            if (error)
                step = "looking up the destination " + sv::values::repr(destination);
        }
        {
            std::unique_lock lock(run->mutex);
            if (run->stop_requested)
                break;
            if (!payload.empty() && !error) {
                step = "sending to " + endpoint(destination, port);
                if (run->sock.valid())
                    error = run->sock.send_to(payload.data(), payload.size(), target);
                else
                    error = std::make_error_code(std::errc::bad_file_descriptor);
            }
        }
        if (error)
            logger()->debug("Failed to send discovery broadcast{}", attached(step, error));
        // The flag is tested before sleeping, so a stop that came since the send is not missed.
        // The pause follows failed rounds too, which keeps a lasting error from spinning the loop;
        // with 0.2 s it allows at most about five tries a second.
        std::unique_lock lock(run->mutex);
        if (run->cv.wait_for(lock, interval, [&] { return run->stop_requested; }))
            break;
    }
}

} // namespace sv::remote
