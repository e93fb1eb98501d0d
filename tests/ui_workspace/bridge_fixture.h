#pragma once
// Shared set-up of the workspace suites: a discovery port of their own on loopback, a
// broadcaster that advertises a fake server there, and bridge settings pointing at both.

#include "remote/discovery.h"
#include "support/test_env.h"
#include "ui/qml_shell/client_connection_bridge.h"

#include <memory>

namespace sv::test {

inline ui::ClientConnectionBridge::Settings bridge_settings(int control_port, int discovery_port,
                                                            double ttl_s = 3.0) {
    ui::ClientConnectionBridge::Settings settings;
    settings.control_port = control_port;
    // Tests fire reconnect attempts themselves; the timer never does within a test.
    settings.reconnect_interval_ms = 600000;
    settings.make_scanner = [discovery_port, ttl_s] {
        remote::ScannerOptions options;
        options.bind_address = "127.0.0.1";
        options.port = discovery_port;
        return std::make_unique<remote::LanDiscoveryScanner>(ttl_s, options);
    };
    return settings;
}

// Advertises a server at 127.0.0.1 to the scanner's loopback port, several times a second.
inline std::unique_ptr<remote::LanDiscoveryBroadcaster> loopback_broadcaster(int discovery_port,
                                                                             const char *name) {
    remote::ServerAdvert advert;
    advert.host = "127.0.0.1";
    advert.name = name;
    advert.control_port = 43991;
    remote::BroadcasterOptions options;
    options.port = discovery_port;
    options.broadcast = false;
    auto broadcaster = std::make_unique<remote::LanDiscoveryBroadcaster>(advert, 0.1, "127.0.0.1",
                                                                         "127.0.0.1", options);
    broadcaster->start();
    return broadcaster;
}

} // namespace sv::test
