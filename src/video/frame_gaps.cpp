#include "video/frame_gaps.h"

#include <algorithm>

namespace sv::video {

void FrameGaps::clear() {
    *this = FrameGaps();
}

void FrameGaps::frame_at(qint64 now_ms) {
    now_ms = std::max<qint64>(0, now_ms);
    const qint64 previous = _last_frame_ms;
    // A clock never runs back; should it, the frame counts as following at once.
    _last_frame_ms = std::max(now_ms, previous);
    if (previous < 0)
        return;
    const qint64 gap = _last_frame_ms - previous;
    _last[static_cast<std::size_t>(_last_next)] = gap;
    _last_next = (_last_next + 1) % kLastGaps;
    _last_count = std::min(_last_count + 1, kLastGaps);

    const qint64 second = _last_frame_ms / kSecondMs;
    Second &slot = _seconds[static_cast<std::size_t>(second % kSeconds)];
    if (slot.second != second)
        slot = Second{second, gap};
    else
        slot.longest = std::max(slot.longest, gap);
}

qint64 FrameGaps::longest_recent() const {
    qint64 longest = 0;
    for (int i = 0; i < _last_count; ++i)
        longest = std::max(longest, _last[static_cast<std::size_t>(i)]);
    if (_last_frame_ms < 0)
        return longest;
    const qint64 now_second = _last_frame_ms / kSecondMs;
    for (const Second &slot : _seconds) {
        if (slot.second >= 0 && slot.second > now_second - kSeconds)
            longest = std::max(longest, slot.longest);
    }
    return longest;
}

} // namespace sv::video
