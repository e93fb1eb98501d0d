#pragma once
// The one shape of an injectable clock: a function that gives a time point of the steady
// (monotonic) clock. What measures a wait, a hold or a window reads one; tests give their own
// and move it, so that no verdict depends on the speed of the machine. An empty Clock is the
// steady clock itself. Wall time (what a log line shows) is converted from it where it is
// shown, never kept beside it. A plain value; reading it is as thread-safe as the function
// it holds.

#include <chrono>
#include <functional>

namespace sv {

using SteadyTime = std::chrono::steady_clock::time_point;
using Clock = std::function<SteadyTime()>;

// What `clock` reads now: its own time, or the steady clock's when it is empty.
inline SteadyTime clock_now(const Clock &clock) {
    return clock ? clock() : std::chrono::steady_clock::now();
}

} // namespace sv
