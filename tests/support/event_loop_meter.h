#pragma once
// Watching the GUI thread's event loop from tests and benchmarks: how long it went without a turn,
// and running it (nothing else) until a condition holds.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace sv::test {

// Sanitizer builds run the same code several times slower: a stall limit set for the plain build
// is scaled by this there.
#if defined(SV_SANITIZED)
inline constexpr double kSanitizerSlowdown = 4.0;
#else
inline constexpr double kSanitizerSlowdown = 1.0;
#endif

// Records the longest gap between two turns of the event loop: a timer that fires every
// millisecond while the loop turns; any call that blocks the loop shows as a gap.
class StallMeter {
public:
    StallMeter() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
        _clock.start();
        _timer.start();
    }
    // Forgets the longest gap so far; the next gap counts from the last turn.
    void reset() { _longest = 0; }
    double longest_ms() const { return double(_longest) / 1e6; }

private:
    void tick() {
        const qint64 now = _clock.nsecsElapsed();
        if (_last >= 0)
            _longest = std::max(_longest, now - _last);
        _last = now;
    }

    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = -1;
    qint64 _longest = 0;
};

// Runs the event loop (nothing else) until `done` holds or `timeout_ms` passed; `start` runs
// first, from inside the loop, so that the time it takes counts as the loop's.
inline bool run_until(const std::function<bool()> &done, int timeout_ms,
                      const std::function<void()> &start = {}) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(5);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    if (start)
        QTimer::singleShot(0, &loop, start);
    loop.exec();
    return done();
}

} // namespace sv::test
