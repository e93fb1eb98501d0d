/*
 * Builds and reads the JSON messages of a remote session and decides whether two app versions may
 * work together. Outgoing values pass through a make function, which converts loosely typed input
 * into a fixed shape, and encode_line() then writes the message as one line. Incoming lines go
 * through decode_line() and decode_json(), which give an object or nothing. For the server state
 * the argument shapes are checked first, then one helper for each part copies the usable entries.
 * A wrong argument or zone throws ProtocolError, while an unreadable tracker value is logged and
 * left out.
 */
#include "protocol.h"

#include "core/app_paths.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"

#include <QChar>
#include <QString>

#include <utility>
#include <vector>

namespace sv::remote {

namespace {

using sv::values::text_form;
using sv::values::truth;

// Fetched on the first call and kept, so no logger is needed while the program's static objects
// are still being set up.
const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("remote.protocol");
    return instance;
}

// Goes through QString so that letters outside ASCII are lowered too.
std::string lower(const std::string &text) {
    return sv::utf8::encode(sv::utf8::qstr(text).toLower());
}

// --- Version rule ---------------------------------------------------------------------------

// A version number as its decimal digits without leading zeros, so that numbers of any length
// compare exactly: longer is larger, equal lengths compare as text.
struct VersionNumber {
    std::string digits;
    auto operator<=>(const VersionNumber &other) const {
        // 10 beats 9 here by length, although as plain text it would sort first.
        if (auto c = digits.size() <=> other.digits.size(); c != 0)
            return c;
        return digits <=> other.digits;
    }
    // A hand-written operator<=> does not bring equality with it, and comparing the pairs in
    // app_versions_compatible() needs it.
    bool operator==(const VersionNumber &) const = default;
};

// Joins the decimal digits of a chunk, whatever their script, and passes over other characters:
// "v05" gives 5 and "5b2" gives 52. A zero is dropped only while no digit has been kept yet, so 10
// stays 10.
VersionNumber chunk_number(const QString &chunk) {
    std::string digits;
    for (char32_t cp : chunk.toUcs4()) {
        if (QChar::category(cp) == QChar::Number_DecimalDigit) {
            const int value = QChar::digitValue(cp);
            if (value >= 0 && !(digits.empty() && value == 0))
                digits.push_back(static_cast<char>('0' + value));
        }
    }
    // An empty chunk, one without digits and one of zeros all become "0". Each number thus has a
    // single spelling, which the equality by text relies on.
    if (digits.empty())
        digits = "0";
    return {digits};
}

// Only the first two chunks between dots count: "2.7.1" gives 2 and 7, "3" gives 3 and 0, and
// empty text gives 0 and 0.
std::pair<VersionNumber, VersionNumber> app_major_minor(std::string_view version) {
    const QString text = sv::utf8::trim(sv::utf8::qstr(std::string(version)));
    const QStringList chunks = text.split(QLatin1Char('.'));
    const VersionNumber major = chunk_number(chunks.value(0));
    const VersionNumber minor = chunks.size() > 1 ? chunk_number(chunks.at(1)) : VersionNumber{"0"};
    return {major, minor};
}

// --- Decoding -------------------------------------------------------------------------------

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// --- Builders -------------------------------------------------------------------------------

std::string conversion_failure(const Json &value, std::string_view target) {
    return "could not convert " + sv::values::printed(value) + " to " + std::string(target);
}

// A tracker's value that cannot be read ("position", "color", "rise"): skipped, with the
// reason below the message.
void debug_skipped(const char *what, const std::string &name, const std::string &failure) {
    logger()->debug("Could not parse tracker {} for {}, skipping\n{}", what, sv::values::repr(name),
                    failure);
}

// A tracker's position or colour: an array of at least `count` elements, each converted and
// clamped. Nothing when the shape is wrong (silently) or a conversion fails (debug_skipped).
template <typename T, typename Clamp>
std::optional<Json> tracker_tuple(const char *what, const std::string &name, const Json &value,
                                  std::size_t count, std::optional<T> (*convert)(const Json &),
                                  Clamp clamp) {
    // Elements past `count` are ignored: with a count of 3, a colour of four numbers keeps its
    // first three.
    if (!value.is_array() || value.size() < count)
        return std::nullopt;
    Json out = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // One bad element discards the whole tuple, so a returned array has exactly `count`
        // elements.
        const std::optional<T> converted = convert(value[i]);
        if (!converted) {
            debug_skipped(what, name,
                          conversion_failure(value[i], std::is_same_v<T, double> ? "a number"
                                                                                 : "an integer"));
            return std::nullopt;
        }
        out.push_back(clamp(*converted));
    }
    return out;
}

// Returns a reference and not a copy: either to the caller's value, which must outlive its use, or
// to the static empty object. A value that truth() takes as false counts as an empty map; any
// other value that is not an object throws.
const Json &object_or_empty(const Json &value, std::string_view what) {
    static const Json empty = Json::object();
    if (!truth(value))
        return empty;
    if (!value.is_object())
        throw ProtocolError(std::string(what) + " must be an object");
    return value;
}

// The fallback is for an absent key only. A value that is present but cannot be converted throws,
// naming the zone and the key, so that a mistake is not hidden behind a default.
double zone_number(const Json &source, const char *key, double fallback,
                   const std::string &zone_id) {
    auto it = source.find(key);
    if (it == source.end())
        return fallback;
    const std::optional<double> number = sv::values::to_number(*it);
    if (!number)
        throw ProtocolError("zone " + sv::values::repr(zone_id) + ": " + key + ": " +
                            conversion_failure(*it, "a number"));
    return *number;
}

// A missing or false part becomes the empty object, in which zone_number() finds no key and uses
// its fallbacks: a zone without canvas_rect gets x 0, y 0, w 1 and h 1. The reference may point
// into `zone`, which has to stay alive while it is used.
const Json &zone_source(const Json &zone, const char *key, const std::string &zone_id) {
    static const Json empty = Json::object();
    auto it = zone.find(key);
    if (it == zone.end() || !truth(*it))
        return empty;
    if (!it->is_object())
        throw ProtocolError("zone " + sv::values::repr(zone_id) + ": " + key +
                            " must be an object");
    return *it;
}

// A key of a [key, value] pair as a JSON object key (texts as they are, scalars as JSON
// writes them).
std::string pair_key(const Json &key) {
    switch (key.type()) {
    case Json::value_t::string:
        return key.get<std::string>();
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return key.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return text_form(key);
    // Arrays and objects end up here, as they are not scalars that could name a member.
    default:
        throw ProtocolError("video_feed keys must be scalars");
    }
}

// Accepts an object, which is copied without a check of its values, or an array of pairs, which is
// turned into an object. A missing or false value gives an empty object.
Json zone_video_feed(const Json &zone, const std::string &zone_id) {
    auto it = zone.find("video_feed");
    if (it == zone.end() || !truth(*it))
        return Json::object();
    if (it->is_object())
        return *it;
    if (it->is_array()) {
        Json out = Json::object();
        for (const Json &pair : *it) {
            if (!pair.is_array() || pair.size() != 2)
                throw ProtocolError("zone " + sv::values::repr(zone_id) +
                                    ": video_feed entries must be [key, value] pairs");
            // A later pair replaces an earlier one with the same key text. Keys of different types
            // can meet: null and the text "null" are both written as "null", so of two such pairs
            // the second one's value remains.
            out[pair_key(pair[0])] = pair[1];
        }
        return out;
    }
    throw ProtocolError("zone " + sv::values::repr(zone_id) + ": video_feed must be an object");
}

// Gives one zone in its wire form with every field filled in. A blank id gives JSON null, which
// state_zones() leaves out; this is tested first, so the other fields of such a zone are not
// looked at. A field that cannot be converted throws and so stops the whole server state message.
Json build_zone(const Json &zone) {
    if (!zone.is_object())
        throw ProtocolError("zone entries must be objects");
    auto id_it = zone.find("id");
    const std::string id = sv::utf8::trim(id_it == zone.end() ? std::string() : text_form(*id_it));
    if (id.empty())
        return nullptr;
    const Json &rect = zone_source(zone, "canvas_rect", id);
    const Json &crop = zone_source(zone, "crop", id);
    auto name_it = zone.find("name");
    std::int64_t canvas_z = 0;
    if (auto z = zone.find("canvas_z"); z != zone.end()) {
        const std::optional<std::int64_t> converted = sv::values::to_int(*z);
        if (!converted)
            throw ProtocolError("zone " + sv::values::repr(id) +
                                ": canvas_z: " + conversion_failure(*z, "an integer"));
        canvas_z = *converted;
    }
    Json out = Json::object();
    out["id"] = id;
    // The name keeps its outer spaces, unlike the id, and is empty text when absent.
    out["name"] = name_it == zone.end() ? std::string() : text_form(*name_it);
    out["canvas_rect"] = Json::object();
    // The defaults are a rectangle of size 1 by 1 at the origin and no crop. Numbers that are
    // given pass through without clamping, unlike tracker positions.
    out["canvas_rect"]["x"] = zone_number(rect, "x", 0.0, id);
    out["canvas_rect"]["y"] = zone_number(rect, "y", 0.0, id);
    out["canvas_rect"]["w"] = zone_number(rect, "w", 1.0, id);
    out["canvas_rect"]["h"] = zone_number(rect, "h", 1.0, id);
    out["canvas_z"] = canvas_z;
    out["crop"] = Json::object();
    out["crop"]["left"] = zone_number(crop, "left", 0.0, id);
    out["crop"]["top"] = zone_number(crop, "top", 0.0, id);
    out["crop"]["right"] = zone_number(crop, "right", 0.0, id);
    out["crop"]["bottom"] = zone_number(crop, "bottom", 0.0, id);
    out["rotation_deg"] = zone_number(zone, "rotation_deg", 0.0, id);
    out["video_feed"] = zone_video_feed(zone, id);
    return out;
}

// --- Server state parts ---------------------------------------------------------------------

Json state_names(const Json &trackers) {
    Json names = Json::array();
    if (truth(trackers)) {
        for (const Json &item : trackers) {
            std::string name = sv::utf8::trim(text_form(item));
            if (!name.empty())
                names.push_back(std::move(name));
        }
    }
    return names;
}

// The members of a per-tracker map whose names are not blank (trimmed), each value converted by
// `convert(name, value)`, which gives nothing for a value to skip.
template <typename Convert> Json tracker_map(const Json &source, Convert convert) {
    Json out = Json::object();
    sv::json::ObjectWriter writer(out);
    for (auto it = source.begin(); it != source.end(); ++it) {
        const std::string name = sv::utf8::trim(it.key());
        if (name.empty())
            continue;
        // An empty result drops this tracker and leaves the others in place. Source keys that
        // differ only in outer spaces arrive here under the same name.
        if (std::optional<Json> value = convert(name, it.value()))
            writer.set(name, std::move(*value));
    }
    return out;
}

Json state_positions(const Json &positions) {
    // Keeps a coordinate within 0 to 1: -0.2 becomes 0 and 1.3 becomes 1. NaN fails the first
    // comparison and so ends as 1, which means that it never gets into the message.
    const auto clamp = [](double v) {
        const double m = v < 1.0 ? v : 1.0;
        return m > 0.0 ? m : 0.0;
    };
    return tracker_map(positions, [&](const std::string &name, const Json &value) {
        return tracker_tuple<double>("position", name, value, 2, sv::values::to_number, clamp);
    });
}

Json state_colors(const Json &colors) {
    // Limits a colour part to 0 to 255, both ends included: 300 becomes 255 and -5 becomes 0.
    const auto clamp = [](std::int64_t v) -> std::int64_t {
        const std::int64_t m = v < 255 ? v : 255;
        return m > 0 ? m : 0;
    };
    return tracker_map(colors, [&](const std::string &name, const Json &value) {
        return tracker_tuple<std::int64_t>("color", name, value, 3, sv::values::to_int, clamp);
    });
}

// Rises keep their sign and size, with no clamping.
Json state_rises(const Json &rises) {
    return tracker_map(rises, [](const std::string &name, const Json &value) {
        const std::optional<std::int64_t> rise = sv::values::to_int(value);
        if (!rise)
            debug_skipped("rise", name, conversion_failure(value, "an integer"));
        return rise ? std::optional<Json>(*rise) : std::nullopt;
    });
}

Json state_zones(const Json &zones) {
    Json out = Json::array();
    if (truth(zones)) {
        for (const Json &zone : zones) {
            Json built = build_zone(zone);
            if (!built.is_null())
                out.push_back(std::move(built));
        }
    }
    return out;
}

// Lock holders by tracker: names as they are (not trimmed); a holder that is false by truth
// value means no lock.
Json state_locks(const Json &locks) {
    Json out = Json::object();
    sv::json::ObjectWriter writer(out);
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        // Only a wholly empty key is dropped; one made of spaces stays.
        if (it.key().empty() || !truth(it.value()))
            continue;
        writer.set(it.key(), text_form(it.value()));
    }
    return out;
}

} // namespace

// --- Version rule -----------------------------------------------------------------------------

bool app_versions_compatible(std::string_view a, std::string_view b) {
    return app_major_minor(a) == app_major_minor(b);
}

std::string version_mismatch_message(std::string_view local_version,
                                     std::string_view peer_version) {
    // Picks the version to recommend by number: with 2.10.0 here and 2.9.4 at the peer, minor 10
    // is larger than 9 and the text names 2.10.0. On a tie the local version is named.
    const bool local_newer = app_major_minor(local_version) >= app_major_minor(peer_version);
    std::string text = "Version mismatch: the two ends run ";
    text += local_version;
    text += " and ";
    text += peer_version;
    text +=
        ". Remote sessions require the same major.minor version \u2014 update the older app to ";
    text += local_newer ? local_version : peer_version;
    text += ".";
    return text;
}

// --- JSON and line framing --------------------------------------------------------------------

std::string encode_json(const Json &message) {
    try {
        return sv::json::write(message); // the defaults are the wire form
    } catch (const sv::json::WriteError &e) {
        throw ProtocolError(e.what());
    }
}

// Bytes that are not valid UTF-8 are removed before parsing, so a stray one inside a text does not
// cost the whole message. Bad JSON and a top-level value other than an object both give nothing,
// but only the first is logged.
std::optional<Json> decode_json(std::string_view data) {
    const std::string text = sv::utf8::drop_invalid(data);
    std::string error;
    std::optional<Json> value = sv::json::parse(text, &error);
    if (!value) {
        // The parser's description may quote the peer's bytes.
        logger()->debug("Failed to decode JSON payload: {}",
                        sv::log::capped(sv::log::escaped(error), sv::log::kMaxQuotedBytes));
        return std::nullopt;
    }
    if (!value->is_object())
        return std::nullopt;
    return value;
}

// The line feed marks the end of the message; LineReader cuts the stream at this byte.
std::string encode_line(const Json &message) {
    std::string line = encode_json(message);
    line += '\n';
    return line;
}

// Trimming takes off the line feed that LineReader leaves on, and a carriage return before it.
// Only the view shrinks, with no copy made. A blank line becomes empty text, which is not JSON and
// so gives nothing.
std::optional<Json> decode_line(std::string_view data) {
    while (!data.empty() && is_ascii_space(data.front()))
        data.remove_prefix(1);
    while (!data.empty() && is_ascii_space(data.back()))
        data.remove_suffix(1);
    return decode_json(data);
}

// --- Client messages --------------------------------------------------------------------------

Json make_hello_message(const Json &role, const Json &password, const Json &operator_name) {
    Json message = Json::object();
    message["type"] = MessageType::HELLO;
    message["role"] = lower(sv::utf8::trim(sv::values::text_of(role)));
    message["protocol_version"] = PROTOCOL_VERSION;
    message["app_version"] = std::string(sv::APP_VERSION);
    // The password is not trimmed, because spaces at its ends may belong to it.
    const std::string password_text = sv::values::text_of(password);
    if (!password_text.empty())
        message["password"] = password_text;
    const std::string name = sv::utf8::trim(sv::values::text_of(operator_name));
    if (!name.empty())
        message["operator_name"] = name;
    return message;
}

Json make_list_trackers_message() {
    Json message = Json::object();
    message["type"] = MessageType::LIST_TRACKERS;
    return message;
}

// A blank name is still sent, as an empty `tracker` member.
Json make_select_tracker_message(const Json &tracker_name) {
    Json message = Json::object();
    message["type"] = MessageType::SELECT_TRACKER;
    message["tracker"] = sv::utf8::trim(sv::values::text_of(tracker_name));
    return message;
}

// Both coordinates are converted before the message is begun, and the error names the one that
// failed. They are not clamped here; state_positions() does that for the positions in a server
// state.
Json make_tracker_move_message(const Json &nx, const Json &ny) {
    const std::optional<double> x = sv::values::to_number(nx);
    if (!x)
        throw ProtocolError("nx: " + conversion_failure(nx, "a number"));
    const std::optional<double> y = sv::values::to_number(ny);
    if (!y)
        throw ProtocolError("ny: " + conversion_failure(ny, "a number"));
    Json message = Json::object();
    message["type"] = MessageType::TRACKER_MOVE;
    message["nx"] = *x;
    message["ny"] = *y;
    return message;
}

// Writes the line directly, without building a Json object or converting its arguments. Its type
// text and keys are spelled out here, so a change to make_tracker_move_message() or to
// MessageType::TRACKER_MOVE has to be repeated in this function.
std::string encode_tracker_move_line(double nx, double ny) {
    std::string line = R"({"type":"tracker_move","nx":)";
    sv::json::append_json_float(line, nx);
    line += R"(,"ny":)";
    sv::json::append_json_float(line, ny);
    line += "}\n";
    return line;
}

// A delta that cannot be read throws, since no default movement is assumed. The sign is kept.
Json make_tracker_rise_message(const Json &delta) {
    const std::optional<std::int64_t> d = sv::values::to_int(delta);
    if (!d)
        throw ProtocolError("delta: " + conversion_failure(delta, "an integer"));
    Json message = Json::object();
    message["type"] = MessageType::TRACKER_RISE;
    message["delta"] = *d;
    return message;
}

Json make_video_subscribe_message(const Json &udp_port, const Json &enabled, const Json &zone_id) {
    std::int64_t port = 0;
    // Unlike the move and rise messages, this one does not throw on an unreadable number: such a
    // port is logged and becomes 0. A negative one becomes 0 without a log entry, so -5 gives 0
    // while 5004 is kept.
    if (const std::optional<std::int64_t> converted = sv::values::to_int(udp_port)) {
        port = *converted < 0 ? 0 : *converted;
    } else {
        logger()->debug("Could not parse udp_port {}, using 0", sv::values::printed(udp_port));
    }
    Json message = Json::object();
    message["type"] = MessageType::VIDEO_SUBSCRIBE;
    message["enabled"] = truth(enabled);
    message["udp_port"] = port;
    // A blank zone is expressed by leaving the member out, not by sending empty text.
    const std::string zone = sv::utf8::trim(sv::values::text_of(zone_id));
    if (!zone.empty())
        message["zone_id"] = zone;
    return message;
}

// --- Server state -----------------------------------------------------------------------------

Json make_server_state_message(const Json &trackers, const Json &tracker_positions,
                               const Json &tracker_colors, const Json &tracker_rises,
                               const Json &tracker_locks, const Json &zones,
                               const Json &remote_enabled) {
    // Check every argument's shape before anything is logged or built.
    if (truth(trackers) && !trackers.is_array())
        throw ProtocolError("trackers must be an array");
    // These references point at the arguments or at the shared empty object, and both last until
    // the function returns.
    const Json &positions = object_or_empty(tracker_positions, "tracker_positions");
    const Json &colors = object_or_empty(tracker_colors, "tracker_colors");
    const Json &rises = object_or_empty(tracker_rises, "tracker_rises");
    const Json &locks = object_or_empty(tracker_locks, "tracker_locks");
    if (truth(zones) && !zones.is_array())
        throw ProtocolError("zones must be an array");

    // The parts are complete before the message is begun. Of these helpers only state_zones()
    // raises ProtocolError by itself; the tracker maps skip what they cannot convert.
    Json names = state_names(trackers);
    Json out_positions = state_positions(positions);
    Json out_colors = state_colors(colors);
    Json out_rises = state_rises(rises);
    Json out_zones = state_zones(zones);
    Json out_locks = state_locks(locks);

    Json message = Json::object();
    message["type"] = MessageType::SERVER_STATE;
    // Every member is set even when its part is empty, so a receiver finds the same set of keys in
    // each server state.
    message["trackers"] = std::move(names);
    message["tracker_positions"] = std::move(out_positions);
    message["tracker_colors"] = std::move(out_colors);
    message["tracker_rises"] = std::move(out_rises);
    message["tracker_locks"] = std::move(out_locks);
    message["zones"] = std::move(out_zones);
    message["remote_enabled"] = truth(remote_enabled);
    return message;
}

} // namespace sv::remote
