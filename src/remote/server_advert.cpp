/*
 * Turns an advert into the JSON object that is broadcast, and a received object back into an
 * advert. Reading first settles by magic and host whether the object is an advert at all; after
 * that nothing rejects it, since each remaining field has a fallback.
 */
#include "server_advert.h"

#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"

namespace sv::remote {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("remote.protocol");
    return instance;
}

// The trimmed text form of a member; `fallback` when the member is missing.
std::string member_text(const Json &data, const char *key, std::string_view fallback) {
    auto it = data.find(key);
    if (it == data.end())
        return std::string(fallback);
    return sv::utf8::trim(sv::values::text_form(*it));
}

} // namespace

Json ServerAdvert::to_dict() const {
    Json out = Json::object();
    out["magic"] = DISCOVERY_MAGIC;
    out["host"] = host;
    out["name"] = name;
    out["control_port"] = control_port;
    out["protocol_version"] = protocol_version;
    out["remote_enabled"] = remote_enabled;
    out["app_version"] = app_version;
    return out;
}

std::optional<ServerAdvert> ServerAdvert::from_dict(const Json &data) {
    if (!data.is_object())
        return std::nullopt;
    if (member_text(data, "magic", "") != DISCOVERY_MAGIC)
        return std::nullopt;
    ServerAdvert advert;
    advert.host = member_text(data, "host", "");
    if (advert.host.empty())
        return std::nullopt;

    advert.control_port = CONTROL_PORT;
    if (auto it = data.find("control_port"); it != data.end()) {
        if (const auto port = sv::values::to_int(*it))
            advert.control_port = *port;
        else
            logger()->debug("Could not parse control_port, using default");
    }

    // Replaces the struct's default, which is the local PROTOCOL_VERSION: an advert that gives no
    // version must not pass is_protocol_compatible(), and 0 differs from 2.
    advert.protocol_version = 0;
    if (auto it = data.find("protocol_version"); it != data.end()) {
        if (const auto version = sv::values::to_int(*it))
            advert.protocol_version = *version;
        else
            logger()->debug("Could not parse protocol_version; treating as unknown");
    }

    auto enabled = data.find("remote_enabled");
    advert.remote_enabled = enabled == data.end() || sv::values::truth(*enabled);

    advert.name = member_text(data, "name", sv::DEFAULT_REMOTE_INSTANCE_NAME);
    // The fallback above covers only a missing name; one made of white space trims to empty and
    // gets the default here.
    if (advert.name.empty())
        advert.name = std::string(sv::DEFAULT_REMOTE_INSTANCE_NAME);
    // Empty when missing, so that the struct's default, the local version, is not taken for the
    // peer's.
    advert.app_version = member_text(data, "app_version", "");
    return advert;
}

} // namespace sv::remote
