#pragma once
// The gaps between a stream's latest frames, from which a video item tells how long its picture
// may wait for the next frame. Cameras send at their own pace and in their own patterns (in
// pairs, in bursts, slower when the light falls); the longest recent gap is what the pattern
// holds. Kept: the last kLastGaps gaps, and the longest gap that ended in each second of the
// last kRecent, so a burst of any number of frames still shows the silence before it, and a
// gap falls out once the stream has gone on without one as long. Fixed memory, a few steps per
// frame. A plain value, used on its owner's thread.

#include "core/clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace sv::video {

class FrameGaps {
public:
    static constexpr int kLastGaps = 4;
    static constexpr std::chrono::milliseconds kRecent{10000};

    // Forgets every frame: what comes next starts a stream of its own.
    void clear();
    // A frame arrived at `now` (a steady clock): the gap since the previous frame is kept.
    void frame_at(SteadyTime now);
    // The longest gap among the last kLastGaps and those that ended in the latest frame's
    // second of the clock or in the seconds before it, kRecent in all; 0 before the second
    // frame.
    std::chrono::milliseconds longest_recent() const;

private:
    static constexpr int kSeconds =
        static_cast<int>(kRecent / std::chrono::milliseconds(std::chrono::seconds(1)));

    // The longest gap that ended in one second of the clock (seconds since its epoch); no
    // `second`: none yet.
    struct Second {
        std::optional<std::int64_t> second;
        std::chrono::milliseconds longest{0};
    };

    std::optional<SteadyTime> _last_frame;
    std::array<std::chrono::milliseconds, kLastGaps> _last{};
    int _last_count = 0;
    int _last_next = 0;
    std::array<Second, kSeconds> _seconds{};
};

} // namespace sv::video
