#pragma once
// LAN discovery: the scanner (client side) collects server adverts from the discovery port,
// the broadcaster (server side) sends one advert per interval. Neither is a Qt object.

#include "core/clock.h"
#include "remote/server_advert.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sv::remote {

namespace net {
class Socket;
}

// Where and how the scanner listens. The defaults are the product's; tests bind 127.0.0.1 on
// port 0 and may drive the clock.
struct ScannerOptions {
    std::string bind_address = "0.0.0.0";
    int port = DISCOVERY_PORT;
    bool reuse_address = true; // SO_REUSEADDR
    bool reuse_port = true;    // SO_REUSEPORT, where the platform has it
    double receive_timeout_s = 0.001;
    // Room for what a busy network sends between two scans (a second of adverts); the system
    // may grant less (net.core.rmem_max).
    int receive_buffer_bytes = 1 << 20;
    // At most this many entries are kept. While the cache is full a newcomer is refused, so no
    // flood of adverts pushes out a server that still advertises within the time-to-live.
    std::size_t max_servers = 128;
    // At most this many datagrams are handled in one poll.
    std::size_t max_datagrams_per_poll = 4096;
    sv::Clock clock; // the steady clock when empty
};

// Listen for server announcements and keep a short-lived cache, one entry per sender address
// and advertised host: no sender replaces or hides another's advert.
// Owns its socket; has no thread: all calls come from its owner's thread (the GUI thread in
// the client). A poll never waits for the network: it reads what is queued already, for at
// most about its timeout.
class LanDiscoveryScanner {
public:
    // Binds at once. A port that cannot be bound gives a scanner without socket (WARNING
    // logged); throws std::system_error only when no socket can be made or SO_REUSEADDR or
    // the receive time-out cannot be set.
    explicit LanDiscoveryScanner(double ttl_s = 3.0, ScannerOptions options = {});
    ~LanDiscoveryScanner();
    LanDiscoveryScanner(const LanDiscoveryScanner &) = delete;
    LanDiscoveryScanner &operator=(const LanDiscoveryScanner &) = delete;

    bool available() const;
    // The bound port (useful when bound to port 0); 0 without a socket.
    int local_port() const;

    // Closes the socket; the cache stays and keeps expiring. Idempotent.
    void close();

    // Process announcements and return the alive server list, sorted by host (byte order),
    // then name and control port. Each advert is listed under the host it names, whichever
    // address sent it; adverts from several senders that agree in host, name and control port
    // (all the client shows or uses of an advert) are listed once, as the one heard last.
    std::vector<ServerAdvert> poll(double timeout_s = 0.0);

private:
    struct Entry {
        ServerAdvert advert;
        double stamp;
        std::uint64_t heard; // order in which entries were last stored
    };
    // The advertised host, then the sender's address.
    using Key = std::pair<std::string, std::string>;

    static net::Socket _open_socket(const ScannerOptions &options);
    void _store(std::string sender, ServerAdvert advert, double stamp);
    double _now() const;

    double _ttl_s;
    ScannerOptions _options;
    std::map<Key, Entry> _cache;
    std::uint64_t _heard = 0;
    std::unique_ptr<net::Socket> _sock; // never null; its socket may be closed
};

// Socket settings of the broadcaster that tests change: the destination port and options.
struct BroadcasterOptions {
    int port = DISCOVERY_PORT;
    bool broadcast = true;     // SO_BROADCAST
    bool reuse_address = true; // SO_REUSEADDR
};

// Broadcast server presence on the local network.
// Owns one socket and one background thread per run; start/stop/update_advert come from the
// owner's thread. stop() waits at most 0.2 s for the thread, then leaves it to end by itself;
// a thread of an earlier run never touches a later run's socket.
class LanDiscoveryBroadcaster {
public:
    // bind_ip: local address for the sending socket (empty, "0.0.0.0" or "::" bind nothing).
    // broadcast_addr: destination; empty means "255.255.255.255". Both are trimmed.
    explicit LanDiscoveryBroadcaster(ServerAdvert advert, double interval_s = 1.0,
                                     std::string bind_ip = {}, std::string broadcast_addr = {},
                                     BroadcasterOptions options = {});
    ~LanDiscoveryBroadcaster();
    LanDiscoveryBroadcaster(const LanDiscoveryBroadcaster &) = delete;
    LanDiscoveryBroadcaster &operator=(const LanDiscoveryBroadcaster &) = delete;

    // The next datagram carries the new advert.
    void update_advert(ServerAdvert advert);
    // Throws std::system_error when the socket or its options cannot be set up, or its thread
    // cannot be started; the broadcaster then stays stopped.
    void start();
    void stop();

private:
    struct AdvertSlot;
    struct Run;
    static void _run(std::shared_ptr<Run> run, std::shared_ptr<AdvertSlot> advert,
                     std::string destination, int port, double interval_s);

    std::shared_ptr<AdvertSlot> _advert;
    double _interval_s;
    std::string _bind_ip;
    std::string _broadcast_addr;
    BroadcasterOptions _options;
    bool _running = false;
    std::shared_ptr<Run> _current;
};

} // namespace sv::remote
