#include "video/frame_gaps.h"

#include <algorithm>

namespace sv::video {

namespace {

// The second of the clock that `time` falls in, counted from the clock's epoch.
std::int64_t second_of(SteadyTime time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

} // namespace

void FrameGaps::clear() {
    *this = FrameGaps();
}

void FrameGaps::frame_at(SteadyTime now) {
    const std::optional<SteadyTime> previous = _last_frame;
    // A clock never runs back; should it, the frame counts as following at once.
    _last_frame = previous ? std::max(now, *previous) : now;
    if (!previous)
        return;
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(*_last_frame - *previous);
    _last[static_cast<std::size_t>(_last_next)] = gap;
    _last_next = (_last_next + 1) % kLastGaps;
    _last_count = std::min(_last_count + 1, kLastGaps);

    const std::int64_t second = second_of(*_last_frame);
    const auto at = static_cast<std::size_t>(((second % kSeconds) + kSeconds) % kSeconds);
    Second &slot = _seconds[at];
    if (slot.second != second)
        slot = Second{second, gap};
    else
        slot.longest = std::max(slot.longest, gap);
}

std::chrono::milliseconds FrameGaps::longest_recent() const {
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < _last_count; ++i)
        longest = std::max(longest, _last[static_cast<std::size_t>(i)]);
    if (!_last_frame)
        return longest;
    const std::int64_t now_second = second_of(*_last_frame);
    for (const Second &slot : _seconds) {
        if (slot.second && *slot.second > now_second - kSeconds)
            longest = std::max(longest, slot.longest);
    }
    return longest;
}

} // namespace sv::video
