/*
 * Turns relay datagrams into slices and joins the slices of a frame into one JPEG buffer. The
 * parser only checks and reads a datagram; storing appends the payload to its frame's buffer and
 * notes its place in a slot, so arrival order does not matter. Before a buffer is allocated or
 * grown, room is made under the byte limit by evicting the frames that have waited longest, and a
 * record of each evicted frame then turns away its late slices. The running total _held ties these
 * steps together: it stays right only if a frame is accounted again after its buffers change and
 * leaves the table through _erase.
 */
#include "frame_assembler.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace sv::client_app {

std::optional<RelaySlice> parse_relay_datagram(QByteArrayView datagram) {
    // Must come first: the magic and the three fields are read from the first 12 bytes unchecked.
    // A datagram of exactly 12 bytes passes here and is dropped below for its empty payload.
    if (static_cast<std::size_t>(datagram.size()) < kRelayHeaderSize) {
        return std::nullopt;
    }
    const auto *bytes = reinterpret_cast<const uchar *>(datagram.data());
    if (std::memcmp(bytes, kRelayMagic, sizeof kRelayMagic) != 0) {
        return std::nullopt;
    }
    RelaySlice slice;
    slice.frame_id = qFromBigEndian<quint32>(bytes + 4);
    slice.index = qFromBigEndian<quint16>(bytes + 8);
    slice.count = qFromBigEndian<quint16>(bytes + 10);
    if (slice.count == 0 || slice.index >= slice.count) {
        return std::nullopt;
    }
    slice.payload = datagram.sliced(kRelayHeaderSize);
    if (slice.payload.isEmpty()) {
        return std::nullopt;
    }
    return slice;
}

namespace {

// Buffer set aside for a new frame at most: about 1080p worth of JPEG.
constexpr qsizetype kReserveLimit = 1024 * 1024;

} // namespace

FrameAssembler::FrameAssembler(FrameLimits limits)
    : _limits(limits) {}

std::optional<QByteArray> FrameAssembler::store(std::uint32_t frame_id, int index, int count,
                                                QByteArrayView payload, double now) {
    // An empty payload has to be refused because a slot length of 0 means "not arrived": its index
    // would be counted again by the next slice.
    if (count <= 0 || count > _limits.max_chunk_count || index < 0 || index >= count ||
        payload.isEmpty()) {
        return std::nullopt;
    }
    auto it = _frames.find(frame_id);
    if (it != _frames.end() && it->second.total != count) {
        _erase(it); // restarted under the new count; no new frame for the in-flight limit
        it = _frames.end();
    }
    if (it == _frames.end()) {
        if (_rest_of_evicted(frame_id, index, count, now))
            return std::nullopt;
        // The empty check matters when the limit is 0: there would be no frame to evict, and one
        // frame is still taken.
        if (_frames.size() >= _limits.max_frames_in_flight && !_frames.empty())
            _evict(_longest_waiting());
        // Room for the whole frame when its slices are as long as this one, within reason: a
        // frame that claims many slices gets memory only as they come.
        const qsizetype reserve =
            std::min<qsizetype>(qsizetype(count) * payload.size(), kReserveLimit);
        // The new frame is not in the table yet, so this fails only once every other frame is
        // evicted and it still does not fit.
        if (!_make_room(frame_id, std::size_t(reserve) + std::size_t(count) * sizeof(Slot)))
            return std::nullopt;
        PartialFrame fresh;
        fresh.total = count;
        fresh.ts = now;
        fresh.first_ts = now;
        fresh.serial = _next_serial++;
        fresh.pieces.resize(static_cast<std::size_t>(count));
        fresh.data.reserve(reserve);
        it = _frames.emplace(frame_id, std::move(fresh)).first;
        _account(it->second);
    }
    PartialFrame &frame = it->second;
    // A slice repeated over and over must not grow the buffer without bound: past twice the
    // frame's size the live slices are packed again.
    const qsizetype most = 2 * qsizetype(frame.total) * qsizetype(kRelayPayloadMax);
    // For a frame of 10 slices the bound is 2 * 10 * 2036 = 40720 bytes.
    if (frame.data.size() + payload.size() > most) {
        // Packing lays the slices out in index order without gaps, so the offsets are a running
        // sum; missing slots have length 0 and add nothing.
        frame.data = _compact(frame);
        qsizetype offset = 0;
        for (Slot &each : frame.pieces) {
            each.offset = offset;
            offset += each.length;
        }
        frame.in_order = false;
        _account(frame);
    }
    // The buffer grows in steps that the byte limit sees before they are taken.
    const qsizetype needed = frame.data.size() + payload.size();
    if (needed > frame.data.capacity()) {
        const qsizetype grown = std::min(std::max(needed, 2 * frame.data.capacity()), most);
        // Only the growth is asked for, as the present capacity is already in _held. On false this
        // frame itself may have been evicted, leaving `frame` and `it` dangling; evicting others
        // leaves both valid, as map entries do not move.
        if (!_make_room(frame_id, std::size_t(grown - frame.data.capacity())))
            return std::nullopt;
        frame.data.reserve(grown);
    }
    Slot &slot = frame.pieces[static_cast<std::size_t>(index)];
    if (slot.length == 0) {
        ++frame.received;
    }
    // Slices arriving as 0, 2, 1 clear the flag at 2, where 1 was expected, and the finished frame
    // is then copied together by its slots.
    if (slot.length != 0 || index != frame.next_index) {
        frame.in_order = false;
    }
    frame.next_index = index + 1;
    // Taken before the append. A repeat points the slot at the newest copy; the older bytes stay
    // in the buffer unused until it is packed.
    slot.offset = frame.data.size();
    slot.length = int(payload.size());
    frame.data.append(payload);
    frame.ts = now;
    _account(frame);
    if (frame.received < frame.total) {
        return std::nullopt;
    }
    QByteArray whole = frame.in_order ? std::move(frame.data) : _compact(frame);
    // Subtracts the share recorded in `held`, so it does not matter that the buffer may just have
    // been moved out.
    _erase(it);
    return whole;
}

void FrameAssembler::_account(PartialFrame &frame) {
    _held -= frame.held;
    frame.held = std::size_t(frame.data.capacity()) + frame.pieces.capacity() * sizeof(Slot);
    _held += frame.held;
}

FrameAssembler::Table::iterator FrameAssembler::_erase(Table::iterator it) {
    _held -= it->second.held;
    return _frames.erase(it);
}

FrameAssembler::Table::iterator FrameAssembler::_longest_waiting() {
    auto longest = _frames.begin();
    for (auto other = _frames.begin(); other != _frames.end(); ++other) {
        const PartialFrame &a = other->second;
        const PartialFrame &b = longest->second;
        if (a.first_ts < b.first_ts || (a.first_ts == b.first_ts && a.serial < b.serial))
            longest = other;
    }
    return longest;
}

void FrameAssembler::_evict(Table::iterator it) {
    if (_evicted.size() >= kEvictedRemembered) {
        const auto least_recent =
            std::min_element(_evicted.begin(), _evicted.end(), [](const auto &a, const auto &b) {
                return a.second.ts < b.second.ts;
            });
        _evicted.erase(least_recent);
    }
    const PartialFrame &frame = it->second;
    Evicted &record = _evicted[it->first];
    record.total = frame.total;
    record.ts = frame.ts;
    record.had.assign(frame.pieces.size(), false);
    for (std::size_t i = 0; i < frame.pieces.size(); ++i)
        record.had[i] = frame.pieces[i].length != 0;
    // Comes last, since `frame` refers into the entry being erased.
    _erase(it);
}

bool FrameAssembler::_rest_of_evicted(std::uint32_t frame_id, int index, int count, double now) {
    const auto found = _evicted.find(frame_id);
    if (found == _evicted.end())
        return false;
    Evicted &record = found->second;
    // The count is compared first: when it matches, `index`, already checked against it by
    // store(), lies within `had`. If slices 0 and 1 of 4 had come, slice 2 is dropped, while slice
    // 0 clears the record and starts afresh.
    if (record.total != count || record.had[static_cast<std::size_t>(index)]) {
        _evicted.erase(found);
        return false;
    }
    record.ts = now;
    return true;
}

bool FrameAssembler::_make_room(std::uint32_t frame_id, std::size_t extra) {
    while (_held + extra > _limits.max_buffered_bytes) {
        const auto longest = _longest_waiting();
        if (longest == _frames.end())
            return false;
        // Read before the eviction, which invalidates the iterator.
        const bool own = longest->first == frame_id;
        _evict(longest);
        if (own)
            return false;
    }
    return true;
}

QByteArray FrameAssembler::_compact(const PartialFrame &frame) {
    qsizetype size = 0;
    for (const Slot &slot : frame.pieces) {
        size += slot.length;
    }
    QByteArray whole;
    whole.reserve(size);
    for (const Slot &slot : frame.pieces) {
        whole.append(frame.data.constData() + slot.offset, slot.length);
    }
    return whole;
}

std::size_t FrameAssembler::buffered_bytes() const {
    std::size_t bytes = 0;
    for (const auto &[id, frame] : _frames) {
        bytes += std::size_t(frame.data.size());
    }
    return bytes;
}

void FrameAssembler::collect_garbage(double now) {
    for (auto it = _frames.begin(); it != _frames.end();) {
        it = now - it->second.ts > kMaxAge ? _erase(it) : std::next(it);
    }
    std::erase_if(_evicted, [now](const auto &entry) { return now - entry.second.ts > kMaxAge; });
}

} // namespace sv::client_app
