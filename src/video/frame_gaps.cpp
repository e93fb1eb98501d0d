#include "video/frame_gaps.h"

#include <algorithm>

namespace sv::video {

void FrameGaps::clear() {
    *this = FrameGaps();
}

void FrameGaps::frame_at(SteadyTime now) {
    const std::optional<SteadyTime> previous = _last_frame;
    // A clock never runs back; should it, the frame counts as following at once.
    _last_frame = previous ? std::max(now, *previous) : now;
    if (!previous)
        return;
    _last[static_cast<std::size_t>(_last_next)] =
        std::chrono::duration_cast<std::chrono::milliseconds>(*_last_frame - *previous);
    _last_next = (_last_next + 1) % kLastGaps;
}

std::chrono::milliseconds FrameGaps::longest_recent() const {
    // Slots not yet written hold 0, which never wins.
    return *std::max_element(_last.cbegin(), _last.cend());
}

} // namespace sv::video
