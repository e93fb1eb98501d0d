// Video datagram reassembly as the relay receiver drives it: each datagram through
// parse_relay_datagram and FrameAssembler::store, garbage collection after each one, on a clock
// the input moves. Input: records of [clock step, 1 byte][length, 2 bytes big-endian][datagram];
// a datagram holds at most the receiver's buffer size. The assembler must stay within its limits
// and hand out each frame whole, once.

#include "fuzz_support.h"

#include "client_app/internal/frame_assembler.h"

#include <algorithm>

using namespace sv::client_app;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const FrameLimits limits;
    FrameAssembler assembler(limits);
    double now = 1000.0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        now += data[at] * 0.005; // up to 1.3 s: past kMaxAge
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
        const std::optional<QByteArray> frame =
            assembler.store(slice->frame_id, slice->index, slice->count, slice->payload, now);
        if (frame) {
            if (assembler.holds(slice->frame_id))
                sv::fuzz::fail("a completed frame stayed in the table");
            if (frame->size() < slice->count ||
                frame->size() > qsizetype(slice->count) * qsizetype(kRelayPayloadMax))
                sv::fuzz::fail("a completed frame's size does not fit its slices");
        }
        if (assembler.frames_in_flight() > limits.max_frames_in_flight)
            sv::fuzz::fail("more partial frames than the limit");
        if (assembler.held_bytes() > limits.max_buffered_bytes)
            sv::fuzz::fail("partial frames hold more memory than the limit");
        assembler.collect_garbage(now);
    }
    return 0;
}
