#pragma once
// The server's side of LAN discovery: one advert per interval to the discovery port, for the
// scanner of remote/discovery.h to collect. The client never starts one.

#include "remote/server_advert.h"

#include <memory>
#include <string>

namespace sv::remote {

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
