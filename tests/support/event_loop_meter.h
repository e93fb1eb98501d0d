#pragma once
// Watching the GUI thread's event loop from tests and benchmarks: how long it went without a turn,
// and running it (nothing else) until a condition holds.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace sv::test {

// Sanitizer builds run the same code several times slower: a stall limit set for the plain build
// is scaled by this there.
#if defined(SV_SANITIZED)
inline constexpr double kSanitizerSlowdown = 4.0;
#else
inline constexpr double kSanitizerSlowdown = 1.0;
#endif

// The longest gap a test lets the GUI thread's event loop go without a turn. What the stall tests
// catch lasts far longer: a wait on a silent peer lasts its time-out (a second or more), work
// that grows faster than its input takes seconds at the sizes they use. A loaded machine's disk
// and page faults alone reach tens of milliseconds, which the limit leaves room for.
inline constexpr double kMaxGuiStallMs = 150 * kSanitizerSlowdown;

// Nanoseconds the calling thread has waited on a run queue since it started, from the
// scheduler's own count where the system keeps one (Linux: /proc/thread-self/schedstat); 0 where
// unknown.
inline qint64 run_queue_wait_ns() {
    FILE *file = std::fopen("/proc/thread-self/schedstat", "r");
    if (!file)
        return 0;
    unsigned long long run = 0, wait = 0;
    const int read = std::fscanf(file, "%llu %llu", &run, &wait);
    std::fclose(file);
    return read == 2 ? qint64(wait) : 0;
}

// How long the calling thread was held by what it did since the timer started: wall time, less
// the time the thread was ready to run but waited for a CPU (another process's load). Work and
// blocking calls count in full. A call that must not wait for a slow peer is timed with this and
// held against a share of the peer's delay: a machine that is only busy never reaches it, and a
// call that waits for the peer always does. Read it on the thread that started it.
class StallTimer {
public:
    StallTimer() { restart(); }
    void restart() {
        _clock.start();
        _waited = run_queue_wait_ns();
    }
    double elapsed_ms() const {
        const qint64 wall = _clock.nsecsElapsed();
        return double(wall - std::clamp(run_queue_wait_ns() - _waited, qint64(0), wall)) / 1e6;
    }

private:
    QElapsedTimer _clock;
    qint64 _waited = 0;
};

// Records the longest gap between two turns of the event loop: a timer that fires every
// millisecond while the loop turns; any call that blocks the loop shows as a gap. Time the GUI
// thread spent ready to run but waiting for a CPU (other processes' load, as on a busy CI
// machine) is taken out of each gap, from the scheduler's own count where the system keeps one
// (Linux: /proc/thread-self/schedstat): a call that blocks sleeps, and work on the GUI thread
// runs, so both still count in full. `longest_wall_ms` keeps the plain gap.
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
    void reset() {
        _longest = 0;
        _longest_wall = 0;
    }
    double longest_ms() const { return double(_longest) / 1e6; }
    double longest_wall_ms() const { return double(_longest_wall) / 1e6; }

private:
    void tick() {
        const qint64 now = _clock.nsecsElapsed();
        const qint64 waited = run_queue_wait_ns();
        if (_last >= 0) {
            const qint64 gap = now - _last;
            _longest_wall = std::max(_longest_wall, gap);
            _longest = std::max(_longest, gap - std::clamp(waited - _last_waited, qint64(0), gap));
        }
        _last = now;
        _last_waited = waited;
    }

    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = -1;
    qint64 _last_waited = 0;
    qint64 _longest = 0;
    qint64 _longest_wall = 0;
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
