#pragma once
// The control protocol shared with the server: constants, message and error names, the
// major.minor version rule, the JSON encoding of control lines and advert datagrams, and the
// builders of every message the client sends (plus the server's state message, which test
// peers use to speak as the server). Everything here is stateless and safe on any thread;
// the only shared thing is the "remote.protocol" logger.

#include "core/json_read.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sv::remote {

using Json = sv::json::Json;

inline constexpr int PROTOCOL_VERSION = 2;
inline constexpr int CONTROL_PORT = 43991;
inline constexpr int DISCOVERY_PORT = 43992;
inline constexpr char DISCOVERY_MAGIC[] = "sorvanelle-discovery-v1";

// Upper bound of one received control line, line feed included. A real server_state is a few
// tens of KiB; a peer that sends more without a line feed is broken or hostile, and a reader
// must stop buffering (and drop the connection) instead of growing without limit.
inline constexpr std::size_t kMaxControlLineBytes = 4 * 1024 * 1024;

// Wire names of the control messages ("type" member). Plain text constants, compared as they
// stand; char arrays so that std::string, std::string_view and QString all compare with them.
struct MessageType {
    static constexpr char HELLO[] = "hello";
    static constexpr char TRACKER_LIST[] = "tracker_list";
    static constexpr char LIST_TRACKERS[] = "list_trackers";
    static constexpr char SELECT_TRACKER[] = "select_tracker";
    static constexpr char TRACKER_MOVE[] = "tracker_move";
    static constexpr char TRACKER_RISE[] = "tracker_rise";
    static constexpr char VIDEO_SUBSCRIBE[] = "video_subscribe";
    static constexpr char SERVER_STATE[] = "server_state";
    static constexpr char ACK[] = "ack";
    static constexpr char ERROR[] = "error";
};

// Wire names of the error codes that an "error" message carries in "code".
struct ErrorCode {
    static constexpr char AUTH_FAILED[] = "auth_failed";
    static constexpr char AUTH_REQUIRED[] = "auth_required";
    static constexpr char TRACKER_LOCKED[] = "tracker_locked";
    static constexpr char UNKNOWN_TRACKER[] = "unknown_tracker";
    static constexpr char PROTOCOL_MISMATCH[] = "protocol_mismatch";
    static constexpr char VERSION_MISMATCH[] = "version_mismatch";
    static constexpr char INTERNAL_ERROR[] = "internal_error";
};

// Raised by a builder whose input cannot be converted, and by encode_json for a value that
// has no JSON form (binary data).
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- Version rule -------------------------------------------------------------------------

// Remote sessions require the same app major.minor on both ends.
bool app_versions_compatible(std::string_view a, std::string_view b);

// Operator-facing text for two incompatible versions; names the newer one (the local one on
// a tie) as the version to update to. Both versions appear exactly as passed in.
std::string version_mismatch_message(std::string_view local_version, std::string_view peer_version);

// --- JSON and line framing ----------------------------------------------------------------

// Compact, pure-ASCII JSON in insertion order (lower-case \u escapes, surrogate pairs above
// U+FFFF, floats in shortest round-trip form such as 1.0, 1e-05, 2.5e+16; NaN, Infinity and
// -Infinity for the non-finite values). Throws ProtocolError for binary values.
std::string encode_json(const Json &message);

// A JSON object, or nothing. Invalid UTF-8 bytes are dropped before parsing; text that is no
// JSON logs "Failed to decode JSON payload" at DEBUG; a valid non-object gives nothing
// silently. Never throws.
std::optional<Json> decode_json(std::string_view data);

// encode_json plus one line feed.
std::string encode_line(const Json &message);

// One received line, with or without its line ending: ASCII white space trimmed at both
// ends, then decode_json. Sets no length limit itself: readers enforce kMaxControlLineBytes
// while they collect a line.
std::optional<Json> decode_line(std::string_view data);

// --- Client messages ----------------------------------------------------------------------
// Arguments are loosely typed (any JSON value) and converted as the protocol reads values:
// "the text of" an argument is "" when it is false by truth value, else its text form.

// "type", "role" (trimmed, lower-case), "protocol_version", "app_version", then "password"
// (exact, only when non-empty) and "operator_name" (trimmed, only when non-empty).
Json make_hello_message(const Json &role, const Json &password = "",
                        const Json &operator_name = "");

Json make_list_trackers_message();

// "tracker" is always present; the empty name gives up the selection.
Json make_select_tracker_message(const Json &tracker_name);

// nx, ny written as doubles, not clamped. Throws ProtocolError when one is no number.
Json make_tracker_move_message(const Json &nx, const Json &ny);
// The line of make_tracker_move_message(nx, ny), byte for byte, written without building the
// message: a drag sends one per pointer event.
std::string encode_tracker_move_line(double nx, double ny);

// delta as an integer (truncated toward zero). Throws ProtocolError when it is no integer.
Json make_tracker_rise_message(const Json &delta);

// "enabled", "udp_port" (0 when it is no integer, with a DEBUG entry, or when negative),
// then "zone_id" (trimmed, only when non-empty). Never throws.
Json make_video_subscribe_message(const Json &udp_port, const Json &enabled = true,
                                  const Json &zone_id = "");

// --- Server state -------------------------------------------------------------------------

// The server's state message with its eight keys in fixed order, sanitised: names trimmed,
// positions clamped to 0..1, colours to 0..255, unusable entries dropped (with a DEBUG entry
// when a value fails its conversion). An absent argument is null. Throws ProtocolError for
// input of the wrong shape (a map that is no object, a zone that is no object, a zone value
// that fails its conversion); no partial message is returned then.
Json make_server_state_message(const Json &trackers, const Json &tracker_positions,
                               const Json &tracker_colors, const Json &tracker_rises = nullptr,
                               const Json &tracker_locks = nullptr, const Json &zones = nullptr,
                               const Json &remote_enabled = true);

} // namespace sv::remote
