// Video datagram reassembly as the relay receiver drives it: each datagram from one of four
// source addresses through parse_relay_datagram and RelayStream::store, garbage collection
// after each one, on a clock the input moves. Input: records of [source and clock step, 1 byte:
// the source in the top two bits (0: the server's address, 1: another of its addresses, 2 and
// 3: strangers), the step in the rest][length, 2 bytes big-endian][datagram]; a datagram holds
// at most the receiver's buffer size. The stream must take one source at a time (the server's
// whenever it sends), leave its frames alone while another source sends, stay within its
// limits and hand out each frame whole, once.

#include "fuzz_support.h"

#include "client_app/internal/relay_stream.h"

#include <algorithm>

using namespace sv::client_app;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

namespace {

SourceAddress source_of(int n) {
    return SourceAddress::ipv4(0x0A000001u + std::uint32_t(n));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const FrameLimits limits;
    RelayStream stream(source_of(0), limits);
    double now = 1000.0;
    double server_heard = -1e9; // the server's address's newest well-formed datagram
    std::size_t at = 0;
    while (at + 3 <= size) {
        const int from = data[at] >> 6;
        now += (data[at] & 0x3F) * 0.025; // up to 1.575 s: past kMaxAge and the stale interval
        std::size_t length = std::size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        length = std::min({length, size - at, kRelayDatagramMax});
        const QByteArrayView datagram(data + at, qsizetype(length));
        at += length;

        const std::optional<RelaySlice> slice = parse_relay_datagram(datagram);
        if (!slice)
            continue;
        if (slice->payload.size() > qsizetype(kRelayPayloadMax) || slice->index >= slice->count)
            sv::fuzz::fail("parse_relay_datagram gave a slice outside the datagram's bounds");
        const SourceAddress source = source_of(from);
        const std::optional<SourceAddress> before = stream.source();
        const std::size_t held_before = stream.frames().held_bytes();
        const std::size_t frames_before = stream.frames().frames_in_flight();
        const std::optional<QByteArray> frame = stream.store(source, *slice, now);
        const bool taken = stream.source() == source;
        if (from == 0) {
            server_heard = now;
            if (!taken)
                sv::fuzz::fail("the server's address was not taken as the stream");
        } else if (taken && now - server_heard <= RelayStream::kStaleSeconds) {
            sv::fuzz::fail("another source was taken while the server's address was live");
        }
        if (!taken) {
            if (frame)
                sv::fuzz::fail("a source that is not the stream completed a frame");
            if (stream.source() != before || stream.frames().held_bytes() != held_before ||
                stream.frames().frames_in_flight() != frames_before)
                sv::fuzz::fail("a source that is not the stream changed the stream's frames");
        }
        if (frame) {
            if (stream.frames().holds(slice->frame_id))
                sv::fuzz::fail("a completed frame stayed in the table");
            if (frame->size() < slice->count ||
                frame->size() > qsizetype(slice->count) * qsizetype(kRelayPayloadMax))
                sv::fuzz::fail("a completed frame's size does not fit its slices");
        }
        if (stream.frames().frames_in_flight() > limits.max_frames_in_flight)
            sv::fuzz::fail("more partial frames than the limit");
        if (stream.frames().held_bytes() > limits.max_buffered_bytes)
            sv::fuzz::fail("partial frames hold more memory than the limit");
        stream.collect_garbage(now);
    }
    return 0;
}
