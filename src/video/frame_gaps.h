#pragma once
// The gaps between a stream's latest frames, from which a video item tells how long its picture
// may wait for the next frame. Cameras send at their own pace and in their own patterns (in
// pairs, in bursts, slower when the light falls); the longest recent gap is what the pattern
// holds. Kept: the last kLastGaps gaps, and the longest gap that ended in each second of the
// last kRecentMs, so a burst of any number of frames still shows the silence before it, and a
// gap falls out once the stream has gone on without one as long. Fixed memory, a few steps per
// frame. A plain value, used on its owner's thread.

#include <QtGlobal>

#include <array>

namespace sv::video {

class FrameGaps {
public:
    static constexpr int kLastGaps = 4;
    static constexpr qint64 kRecentMs = 10000;

    // Forgets every frame: what comes next starts a stream of its own.
    void clear();
    // A frame arrived at `now_ms` (a monotonic clock): the gap since the previous frame is kept.
    void frame_at(qint64 now_ms);
    // The longest gap among the last kLastGaps and those that ended in the latest frame's
    // second of the clock or in the seconds before it, kRecentMs in all; 0 before the second
    // frame.
    qint64 longest_recent() const;

private:
    static constexpr qint64 kSecondMs = 1000;
    static constexpr int kSeconds = static_cast<int>(kRecentMs / kSecondMs);

    // The longest gap that ended in one second of the clock; `second` < 0: none yet.
    struct Second {
        qint64 second = -1;
        qint64 longest = 0;
    };

    qint64 _last_frame_ms = -1;
    std::array<qint64, kLastGaps> _last{};
    int _last_count = 0;
    int _last_next = 0;
    std::array<Second, kSeconds> _seconds{};
};

} // namespace sv::video
