// Control lines as the session's reader meets them: a connection's bytes cut into lines by the
// session's own LineReader, each line decoded by decode_line, and every message read the ways the
// session and its peers read one (its Qt form for server_state_received, the text, number and truth
// conversions of its members, the sanitised server state). A decoded message must survive its own
// encoding unchanged.

#include "fuzz_support.h"

#include "core/loose_values.h"
#include "remote/line_reader.h"
#include "remote/protocol.h"

#include <QVariant>

#include <algorithm>
#include <cmath>

using sv::remote::Json;

namespace {

void read_members(const Json &message) {
    for (const auto &[key, value] : message.items()) {
        (void)sv::values::text_form(value);
        (void)sv::values::to_int(value);
        (void)sv::values::to_number(value);
        (void)sv::values::truth(value);
        (void)sv::values::repr_value(value);
    }
}

// The value's own equality (numbers compare by value across their integer kinds: "-0" reads as
// a signed zero and its encoding "0" as an unsigned one), except that NaN equals NaN: a NaN that
// reads back as NaN has survived its encoding.
bool same_value(const Json &a, const Json &b) {
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (a.is_number() && b.is_number())
        return a == b;
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_array())
        return std::equal(a.begin(), a.end(), b.begin(), same_value);
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same_value(x.value(), y.value()))
                return false;
        return true;
    }
    return a == b;
}

Json member(const Json &message, const char *key) {
    const auto it = message.find(key);
    return it == message.end() ? Json() : *it;
}

void read_message(const Json &message) {
    (void)sv::values::to_qvariant(message);
    read_members(message);
    try {
        (void)sv::remote::make_server_state_message(
            member(message, "trackers"), member(message, "tracker_positions"),
            member(message, "tracker_colors"), member(message, "tracker_rises"),
            member(message, "tracker_locks"), member(message, "zones"),
            message.contains("remote_enabled") ? message["remote_enabled"] : Json(true));
    } catch (const sv::remote::ProtocolError &) {
    }

    const std::string line = sv::remote::encode_line(message);
    const std::optional<Json> again = sv::remote::decode_line(line);
    if (!again || !same_value(*again, message))
        sv::fuzz::fail("a decoded message reads back differently after encode_line");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    sv::remote::LineReader reader;
    reader.feed(sv::fuzz::bytes_of(data, size));
    std::string line;
    sv::remote::LineReader::Status status;
    while ((status = reader.next(line)) == sv::remote::LineReader::Status::Line) {
        if (const std::optional<Json> message = sv::remote::decode_line(line))
            read_message(*message);
    }
    // The end of the stream: the last line may lack its line feed.
    if (status == sv::remote::LineReader::Status::NeedMore && reader.take_rest(line)) {
        if (const std::optional<Json> message = sv::remote::decode_line(line))
            read_message(*message);
    }
    return 0;
}
