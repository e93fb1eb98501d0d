#pragma once
// The gaps between a stream's latest frames, from which a video item tells how long its picture
// may wait for the next frame. Cameras send at their own pace and in their own patterns (in
// pairs, slower when the light falls); the longest of the last few gaps is the stream's present
// pace. Only the last few count, so a stop, an outage or a slower phase stops counting once the
// stream has sent a few frames at its pace again: the wait then follows that pace, not a gap
// that was itself a stop. Fixed memory, a few steps per frame. A plain value, used on its
// owner's thread.

#include "core/clock.h"

#include <array>
#include <chrono>
#include <optional>

namespace sv::video {

class FrameGaps {
public:
    static constexpr int kLastGaps = 4;

    // Forgets every frame: what comes next starts a stream of its own.
    void clear();
    // A frame arrived at `now` (a steady clock): the gap since the previous frame is kept.
    void frame_at(SteadyTime now);
    // The longest of the last kLastGaps gaps; 0 before the second frame.
    std::chrono::milliseconds longest_recent() const;

private:
    std::optional<SteadyTime> _last_frame;
    std::array<std::chrono::milliseconds, kLastGaps> _last{};
    int _last_next = 0;
};

} // namespace sv::video
