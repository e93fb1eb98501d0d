#pragma once
// One server found on the LAN, as its advert datagram describes it. A plain value: copies are
// independent, so one advert may be read on several threads at once.

#include "remote/protocol.h"

#include "core/app_paths.h"
#include "core/product_identity.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sv::remote {

struct ServerAdvert {
    std::string host;
    std::string name = std::string(sv::DEFAULT_REMOTE_INSTANCE_NAME);
    std::int64_t control_port = CONTROL_PORT;
    std::int64_t protocol_version = PROTOCOL_VERSION;
    bool remote_enabled = true;
    std::string app_version = std::string(sv::APP_VERSION);

    bool operator==(const ServerAdvert &) const = default;

    bool is_protocol_compatible() const { return protocol_version == PROTOCOL_VERSION; }

    // The advert datagram's object: "magic", "host", "name", "control_port",
    // "protocol_version", "remote_enabled", "app_version", in this order.
    Json to_dict() const;

    // Reads a received advert leniently; nothing when the magic does not match or the host is
    // blank. A port or protocol version that is no integer falls back (with a DEBUG entry)
    // to CONTROL_PORT or 0. Never throws.
    static std::optional<ServerAdvert> from_dict(const Json &data);
};

} // namespace sv::remote

template <> struct std::hash<sv::remote::ServerAdvert> {
    std::size_t operator()(const sv::remote::ServerAdvert &advert) const noexcept {
        std::size_t seed = 0;
        const auto mix = [&seed](std::size_t value) {
            seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        };
        mix(std::hash<std::string>{}(advert.host));
        mix(std::hash<std::string>{}(advert.name));
        mix(std::hash<std::int64_t>{}(advert.control_port));
        mix(std::hash<std::int64_t>{}(advert.protocol_version));
        mix(std::hash<bool>{}(advert.remote_enabled));
        mix(std::hash<std::string>{}(advert.app_version));
        return seed;
    }
};
