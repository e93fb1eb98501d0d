#pragma once
// Reassembly of relayed JPEG frames from their datagrams. Owned by one receive thread; not
// thread-safe on its own (the receiver gives each run its own assembler).

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace sv::client_app {

// Relay datagram layout: "SVV1", frame id (u32), chunk index (u16), chunk count (u16), all
// big-endian, then one non-empty slice of the frame's JPEG file.
inline constexpr char kRelayMagic[4] = {'S', 'V', 'V', '1'};
inline constexpr std::size_t kRelayHeaderSize = 12;
inline constexpr std::size_t kRelayDatagramMax = 2048;
inline constexpr std::size_t kRelayPayloadMax = kRelayDatagramMax - kRelayHeaderSize;

struct RelaySlice {
    std::uint32_t frame_id = 0;
    int index = 0;
    int count = 0;
    QByteArrayView payload; // points into the datagram it was parsed from
};

// Nothing for a datagram that is short, foreign (wrong magic), has no chunks, an index outside
// the count, or no payload.
std::optional<RelaySlice> parse_relay_datagram(QByteArrayView datagram);

// Bounds on what partial frames may hold, so a faulty or hostile sender cannot exhaust memory.
struct FrameLimits {
    std::size_t max_frames_in_flight = 8;
    int max_chunk_count = 4096; // about 8 MiB of JPEG per frame
    // Memory of all partial frames together. A 4K JPEG takes 1 to 4 MiB, so several frames of
    // a fast 4K stream fit at once; the buffer of one frame of the largest size, repeats
    // included, stays below 17 MiB, so a lone frame always fits.
    std::size_t max_buffered_bytes = 32 * 1024 * 1024;
};

class FrameAssembler {
public:
    // A partial frame whose newest slice is older than this (seconds) is dropped.
    static constexpr double kMaxAge = 0.5;

    explicit FrameAssembler(FrameLimits limits = {});

    // Stores one slice received at `now` (monotonic seconds). When it completes its frame, the
    // frame's bytes (payloads in index order) are returned and the frame leaves the table.
    // A chunk count above the limit is refused. Beyond either limit (frames in flight, bytes)
    // partial frames make room in the order their first slice came: the one that has waited
    // longest goes first, however recently a repeated slice refreshed it, so a new frame always
    // finds room and a frame that never completes never holds a place for long. Frame ids play
    // no part: a sender may pick any. When the frame being stored is itself the one that waited
    // longest, it is the one that goes (the slice is then dropped).
    //
    // An evicted frame is remembered by its id until the age rule would have dropped it: the
    // slices it was still missing are dropped meanwhile, since it cannot complete, so the late
    // slices of frames interleaved beyond the limit do not push out the frames that can still
    // complete. A slice it already had, or a new chunk count, starts a new frame under the id,
    // as a slice after completion does.
    std::optional<QByteArray> store(std::uint32_t frame_id, int index, int count,
                                    QByteArrayView payload, double now);

    // Drops every partial frame whose newest slice is more than kMaxAge old (exactly kMaxAge
    // stays), and forgets evicted frames none of whose slices came for that long.
    void collect_garbage(double now);

    const FrameLimits &limits() const { return _limits; }
    std::size_t frames_in_flight() const { return _frames.size(); }
    bool holds(std::uint32_t frame_id) const { return _frames.count(frame_id) != 0; }
    // Bytes of payload the partial frames hold, repeats included.
    std::size_t buffered_bytes() const;
    // Memory the partial frames hold between two calls (their buffers as allocated and their
    // slice tables); never above limits().max_buffered_bytes.
    std::size_t held_bytes() const { return _held; }

private:
    // The payloads are appended to one buffer as they arrive; a frame whose slices came once
    // each and in order is that buffer, handed on without another copy.
    struct Slot {
        qsizetype offset = 0;
        int length = 0; // 0: not arrived yet
    };
    struct PartialFrame {
        int total = 0;
        int received = 0;
        int next_index = 0;       // the index that keeps the buffer in order
        bool in_order = true;     // every slice so far came once, in index order
        double ts = 0.0;          // the newest slice
        double first_ts = 0.0;    // the first slice
        std::uint64_t serial = 0; // order of arrival among frames begun at the same time
        QByteArray data;
        std::vector<Slot> pieces; // one per index
        std::size_t held = 0;     // this frame's share of _held
    };
    using Table = std::map<std::uint32_t, PartialFrame>;
    // What is left of an evicted frame: which slices it had, and when the newest slice of it
    // came (a dropped one included).
    struct Evicted {
        int total = 0;
        std::vector<bool> had;
        double ts = 0.0;
    };
    // Evicted frames remembered at most; beyond it the one heard of least recently is forgotten.
    static constexpr std::size_t kEvictedRemembered = 64;

    static QByteArray _compact(const PartialFrame &frame);
    // Brings _held up to date after `frame`'s buffers changed.
    void _account(PartialFrame &frame);
    Table::iterator _erase(Table::iterator it);
    // Drops a partial frame to make room, remembering it as evicted.
    void _evict(Table::iterator it);
    // The partial frame that has waited longest since its first slice; end() when none.
    Table::iterator _longest_waiting();
    // True when the slice is one an evicted frame was still missing (its record is refreshed);
    // a slice that starts a new frame under an evicted id clears the record.
    bool _rest_of_evicted(std::uint32_t frame_id, int index, int count, double now);
    // Evicts partial frames, longest waiting first, until `extra` more bytes fit under the
    // byte limit. False when `frame_id`'s own frame would be the next to go: it is then evicted
    // too (or, not yet stored, does not fit at all).
    bool _make_room(std::uint32_t frame_id, std::size_t extra);

    FrameLimits _limits;
    Table _frames;
    std::map<std::uint32_t, Evicted> _evicted;
    std::uint64_t _next_serial = 0;
    std::size_t _held = 0;
};

} // namespace sv::client_app
