#include "protocol.h"

#include "core/app_paths.h"
#include "core/logging.h"
#include "core/loose_values.h"

#include <QChar>
#include <QString>

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace sv::remote {

namespace {

using sv::json::text_form;
using sv::json::truth;

const sv::log::Logger &log() {
    static const sv::log::Logger logger = sv::log::get("remote.protocol");
    return logger;
}

std::string lower(const std::string &text) {
    return sv::json::utf8(sv::json::qstr(text).toLower());
}

// --- Version rule ---------------------------------------------------------------------------

// A version number as its decimal digits without leading zeros, so that numbers of any length
// compare exactly: longer is larger, equal lengths compare as text.
struct VersionNumber {
    std::string digits;
    auto operator<=>(const VersionNumber &other) const {
        if (auto c = digits.size() <=> other.digits.size(); c != 0)
            return c;
        return digits <=> other.digits;
    }
    bool operator==(const VersionNumber &) const = default;
};

VersionNumber chunk_number(const QString &chunk) {
    std::string digits;
    for (char32_t cp : chunk.toUcs4()) {
        if (QChar::category(cp) == QChar::Number_DecimalDigit) {
            const int value = QChar::digitValue(cp);
            if (value >= 0 && !(digits.empty() && value == 0))
                digits.push_back(static_cast<char>('0' + value));
        }
    }
    if (digits.empty())
        digits = "0";
    return {digits};
}

std::pair<VersionNumber, VersionNumber> app_major_minor(std::string_view version) {
    const QString text = sv::json::trim(sv::json::qstr(std::string(version)));
    const QStringList chunks = text.split(QLatin1Char('.'));
    const VersionNumber major = chunk_number(chunks.value(0));
    const VersionNumber minor = chunks.size() > 1 ? chunk_number(chunks.at(1)) : VersionNumber{"0"};
    return {major, minor};
}

// --- Encoding -------------------------------------------------------------------------------

// Decodes one well-formed UTF-8 sequence at text[pos]; length 0 when the bytes there are not
// one (a stray continuation byte, an overlong form, a surrogate, a truncated sequence). On
// failure `valid_prefix` tells how many bytes belong to the broken sequence, so that a caller
// skipping it re-examines the byte that broke it.
std::pair<char32_t, std::size_t> utf8_at(std::string_view text, std::size_t pos,
                                         std::size_t *valid_prefix = nullptr) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (valid_prefix)
        *valid_prefix = 1;
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {0, 0};
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (pos + i >= text.size())
            return {0, 0};
        const unsigned char b = byte(pos + i);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
        if (valid_prefix)
            *valid_prefix = i + 1;
    }
    return {cp, len};
}

void append_u_escape(std::string &out, unsigned value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(value >> 12) & 0xF];
    out += hex[(value >> 8) & 0xF];
    out += hex[(value >> 4) & 0xF];
    out += hex[value & 0xF];
}

void encode_string(std::string &out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Copy a run of printable ASCII that needs no escape in one go.
        std::size_t run = pos;
        while (run < text.size()) {
            const auto u = static_cast<unsigned char>(text[run]);
            if (u < 0x20 || u >= 0x7F || u == '"' || u == '\\')
                break;
            ++run;
        }
        if (run > pos) {
            out.append(text.substr(pos, run - pos));
            pos = run;
            continue;
        }
        const char c = text[pos];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            ++pos;
            continue;
        }
        switch (c) {
        case '\b':
            out += "\\b";
            ++pos;
            continue;
        case '\f':
            out += "\\f";
            ++pos;
            continue;
        case '\n':
            out += "\\n";
            ++pos;
            continue;
        case '\r':
            out += "\\r";
            ++pos;
            continue;
        case '\t':
            out += "\\t";
            ++pos;
            continue;
        default:
            break;
        }
        auto [cp, len] = utf8_at(text, pos);
        if (len == 0) {
            // Our strings are UTF-8; a broken byte can only come from a careless caller and is
            // sent as the replacement character rather than as invalid output.
            cp = 0xFFFD;
            len = 1;
        }
        if (cp > 0xFFFF) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
        pos += len;
    }
    out += '"';
}

template <typename Integer> void append_integer(std::string &out, Integer value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

void encode_value(std::string &out, const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        append_integer(out, value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        append_integer(out, value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        sv::json::append_json_float(out, value.get<double>());
        return;
    case Json::value_t::string:
        encode_string(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json &item : value) {
            if (!first)
                out += ',';
            first = false;
            encode_value(out, item);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            encode_string(out, it.key());
            out += ':';
            encode_value(out, it.value());
        }
        out += '}';
        return;
    }
    default:
        throw ProtocolError("Value has no JSON form");
    }
}

// --- Decoding -------------------------------------------------------------------------------

// The text with every byte that is not part of a well-formed UTF-8 sequence dropped.
std::string drop_invalid_utf8(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto b0 = static_cast<unsigned char>(data[pos]);
        if (b0 < 0x80) {
            // Runs of ASCII are by far the common case.
            std::size_t end = pos + 1;
            while (end < data.size() && static_cast<unsigned char>(data[end]) < 0x80)
                ++end;
            out.append(data.substr(pos, end - pos));
            pos = end;
            continue;
        }
        std::size_t broken = 1;
        auto [cp, len] = utf8_at(data, pos, &broken);
        (void)cp;
        if (len == 0) {
            pos += broken;
            continue;
        }
        out.append(data.substr(pos, len));
        pos += len;
    }
    return out;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// --- Builders -------------------------------------------------------------------------------

std::string conversion_failure(const Json &value, std::string_view target) {
    return "could not convert " + sv::values::printed(value) + " to " + std::string(target);
}

// A skipped value: the message, and below it why the value could not be read.
void debug_with_error(const std::string &message, const std::string &error) {
    log()->debug("{}\n{}", message, error);
}

// Positions and colours: an array of at least `count` elements, each converted and clamped.
// Gives nothing (silently) when the shape is wrong, or the failure text when a conversion fails.
template <typename T, typename Convert, typename Clamp>
std::optional<Json> convert_tuple(const Json &value, std::size_t count, Convert convert,
                                  Clamp clamp, std::string &failure) {
    if (!value.is_array() || value.size() < count)
        return std::nullopt;
    Json out = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<T> converted = convert(value[i]);
        if (!converted) {
            failure =
                conversion_failure(value[i], std::is_same_v<T, double> ? "a number" : "an integer");
            return std::nullopt;
        }
        out.push_back(clamp(*converted));
    }
    return out;
}

const Json &object_or_empty(const Json &value, std::string_view what) {
    static const Json empty = Json::object();
    if (!truth(value))
        return empty;
    if (!value.is_object())
        throw ProtocolError(std::string(what) + " must be an object");
    return value;
}

double zone_number(const Json &source, const char *key, double fallback,
                   const std::string &zone_id) {
    auto it = source.find(key);
    if (it == source.end())
        return fallback;
    const std::optional<double> number = sv::json::to_number(*it);
    if (!number)
        throw ProtocolError("zone " + sv::json::repr(zone_id) + ": " + key + ": " +
                            conversion_failure(*it, "a number"));
    return *number;
}

const Json &zone_source(const Json &zone, const char *key, const std::string &zone_id) {
    static const Json empty = Json::object();
    auto it = zone.find(key);
    if (it == zone.end() || !truth(*it))
        return empty;
    if (!it->is_object())
        throw ProtocolError("zone " + sv::json::repr(zone_id) + ": " + key + " must be an object");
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
    default:
        throw ProtocolError("video_feed keys must be scalars");
    }
}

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
                throw ProtocolError("zone " + sv::json::repr(zone_id) +
                                    ": video_feed entries must be [key, value] pairs");
            out[pair_key(pair[0])] = pair[1];
        }
        return out;
    }
    throw ProtocolError("zone " + sv::json::repr(zone_id) + ": video_feed must be an object");
}

Json build_zone(const Json &zone) {
    if (!zone.is_object())
        throw ProtocolError("zone entries must be objects");
    auto id_it = zone.find("id");
    const std::string id = sv::json::trim(id_it == zone.end() ? std::string() : text_form(*id_it));
    if (id.empty())
        return nullptr;
    const Json &rect = zone_source(zone, "canvas_rect", id);
    const Json &crop = zone_source(zone, "crop", id);
    auto name_it = zone.find("name");
    std::int64_t canvas_z = 0;
    if (auto z = zone.find("canvas_z"); z != zone.end()) {
        const std::optional<std::int64_t> converted = sv::json::to_int(*z);
        if (!converted)
            throw ProtocolError("zone " + sv::json::repr(id) +
                                ": canvas_z: " + conversion_failure(*z, "an integer"));
        canvas_z = *converted;
    }
    Json out = Json::object();
    out["id"] = id;
    out["name"] = name_it == zone.end() ? std::string() : text_form(*name_it);
    out["canvas_rect"] = Json::object();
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

} // namespace

// --- Version rule -----------------------------------------------------------------------------

bool app_versions_compatible(std::string_view a, std::string_view b) {
    return app_major_minor(a) == app_major_minor(b);
}

std::string version_mismatch_message(std::string_view local_version,
                                     std::string_view peer_version) {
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
    std::string out;
    out.reserve(256);
    encode_value(out, message);
    return out;
}

std::optional<Json> decode_json(std::string_view data) {
    const std::string text = drop_invalid_utf8(data);
    std::string error;
    std::optional<Json> value = sv::json::parse(text, &error);
    if (!value) {
        // The parser's description may quote the peer's bytes.
        log()->debug("Failed to decode JSON payload: {}",
                     sv::log::capped(sv::log::escaped(error), sv::log::kMaxQuotedBytes));
        return std::nullopt;
    }
    if (!value->is_object())
        return std::nullopt;
    return value;
}

std::string encode_line(const Json &message) {
    std::string line = encode_json(message);
    line += '\n';
    return line;
}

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
    message["role"] = lower(sv::json::trim(sv::values::text_of(role)));
    message["protocol_version"] = PROTOCOL_VERSION;
    message["app_version"] = std::string(sv::APP_VERSION);
    const std::string password_text = sv::values::text_of(password);
    if (!password_text.empty())
        message["password"] = password_text;
    const std::string name = sv::json::trim(sv::values::text_of(operator_name));
    if (!name.empty())
        message["operator_name"] = name;
    return message;
}

Json make_list_trackers_message() {
    Json message = Json::object();
    message["type"] = MessageType::LIST_TRACKERS;
    return message;
}

Json make_select_tracker_message(const Json &tracker_name) {
    Json message = Json::object();
    message["type"] = MessageType::SELECT_TRACKER;
    message["tracker"] = sv::json::trim(sv::values::text_of(tracker_name));
    return message;
}

Json make_tracker_move_message(const Json &nx, const Json &ny) {
    const std::optional<double> x = sv::json::to_number(nx);
    if (!x)
        throw ProtocolError("nx: " + conversion_failure(nx, "a number"));
    const std::optional<double> y = sv::json::to_number(ny);
    if (!y)
        throw ProtocolError("ny: " + conversion_failure(ny, "a number"));
    Json message = Json::object();
    message["type"] = MessageType::TRACKER_MOVE;
    message["nx"] = *x;
    message["ny"] = *y;
    return message;
}

std::string encode_tracker_move_line(double nx, double ny) {
    std::string line = R"({"type":"tracker_move","nx":)";
    sv::json::append_json_float(line, nx);
    line += R"(,"ny":)";
    sv::json::append_json_float(line, ny);
    line += "}\n";
    return line;
}

Json make_tracker_rise_message(const Json &delta) {
    const std::optional<std::int64_t> d = sv::json::to_int(delta);
    if (!d)
        throw ProtocolError("delta: " + conversion_failure(delta, "an integer"));
    Json message = Json::object();
    message["type"] = MessageType::TRACKER_RISE;
    message["delta"] = *d;
    return message;
}

Json make_video_subscribe_message(const Json &udp_port, const Json &enabled, const Json &zone_id) {
    std::int64_t port = 0;
    if (const std::optional<std::int64_t> converted = sv::json::to_int(udp_port)) {
        port = *converted < 0 ? 0 : *converted;
    } else {
        log()->debug("Could not parse udp_port {}, using 0", sv::values::printed(udp_port));
    }
    Json message = Json::object();
    message["type"] = MessageType::VIDEO_SUBSCRIBE;
    message["enabled"] = truth(enabled);
    message["udp_port"] = port;
    const std::string zone = sv::json::trim(sv::values::text_of(zone_id));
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
    const Json &positions = object_or_empty(tracker_positions, "tracker_positions");
    const Json &colors = object_or_empty(tracker_colors, "tracker_colors");
    const Json &rises = object_or_empty(tracker_rises, "tracker_rises");
    const Json &locks = object_or_empty(tracker_locks, "tracker_locks");
    if (truth(zones) && !zones.is_array())
        throw ProtocolError("zones must be an array");

    Json names = Json::array();
    if (truth(trackers)) {
        for (const Json &item : trackers) {
            std::string name = sv::json::trim(text_form(item));
            if (!name.empty())
                names.push_back(std::move(name));
        }
    }

    Json out_positions = Json::object();
    sv::json::ObjectWriter position_writer(out_positions);
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        const std::string name = sv::json::trim(it.key());
        if (name.empty())
            continue;
        std::string failure;
        const auto clamp = [](double v) {
            const double m = v < 1.0 ? v : 1.0;
            return m > 0.0 ? m : 0.0;
        };
        std::optional<Json> value =
            convert_tuple<double>(it.value(), 2, sv::json::to_number, clamp, failure);
        if (!failure.empty())
            debug_with_error(fmt::format("Could not parse tracker position for {}, skipping",
                                         sv::json::repr(name)),
                             failure);
        if (value)
            position_writer.set(name, std::move(*value));
    }

    Json out_colors = Json::object();
    sv::json::ObjectWriter color_writer(out_colors);
    for (auto it = colors.begin(); it != colors.end(); ++it) {
        const std::string name = sv::json::trim(it.key());
        if (name.empty())
            continue;
        std::string failure;
        const auto clamp = [](std::int64_t v) -> std::int64_t {
            const std::int64_t m = v < 255 ? v : 255;
            return m > 0 ? m : 0;
        };
        std::optional<Json> value =
            convert_tuple<std::int64_t>(it.value(), 3, sv::json::to_int, clamp, failure);
        if (!failure.empty())
            debug_with_error(
                fmt::format("Could not parse tracker color for {}, skipping", sv::json::repr(name)),
                failure);
        if (value)
            color_writer.set(name, std::move(*value));
    }

    Json out_rises = Json::object();
    sv::json::ObjectWriter rise_writer(out_rises);
    for (auto it = rises.begin(); it != rises.end(); ++it) {
        const std::string name = sv::json::trim(it.key());
        if (name.empty())
            continue;
        const std::optional<std::int64_t> rise = sv::json::to_int(it.value());
        if (!rise) {
            debug_with_error(
                fmt::format("Could not parse tracker rise for {}, skipping", sv::json::repr(name)),
                conversion_failure(it.value(), "an integer"));
            continue;
        }
        rise_writer.set(name, *rise);
    }

    Json out_zones = Json::array();
    if (truth(zones)) {
        for (const Json &zone : zones) {
            Json built = build_zone(zone);
            if (!built.is_null())
                out_zones.push_back(std::move(built));
        }
    }

    Json out_locks = Json::object();
    sv::json::ObjectWriter lock_writer(out_locks);
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (it.key().empty() || !truth(it.value()))
            continue;
        lock_writer.set(it.key(), text_form(it.value()));
    }

    Json message = Json::object();
    message["type"] = MessageType::SERVER_STATE;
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
