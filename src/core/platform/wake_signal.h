#pragma once
// A wake-up another thread can wait for in poll(2) or a QSocketNotifier: signal() makes the
// descriptor readable until clear(). An eventfd on Linux; a self-pipe in the portable POSIX
// build (SV_PORTABLE_POSIX), both ends close-on-exec and non-blocking.

#include "core/platform/unique_fd.h"
#include "core/result.h"

namespace sv::platform {

class WakeSignal {
public:
    // Not open (valid() is false).
    WakeSignal() = default;
    WakeSignal(WakeSignal &&) noexcept = default;
    WakeSignal &operator=(WakeSignal &&) noexcept = default;
    WakeSignal(const WakeSignal &) = delete;
    WakeSignal &operator=(const WakeSignal &) = delete;

    // A new wake-up; when the system refuses one, it is not valid and opened() has the refusal.
    static WakeSignal open();

    bool valid() const { return _read.valid(); }
    // How open() came out: success, or the failure with the errno. Success for one never opened.
    const Outcome<> &opened() const { return _opened; }
    // The descriptor to wait on for reading.
    int fd() const { return _read.get(); }

    // Any thread (async-signal-safe): makes fd() readable.
    void signal() const;
    // Takes back every signal so far: fd() is no longer readable.
    void clear() const;

private:
    UniqueFd _read;
    UniqueFd _write; // the pipe's other end; unused with an eventfd
    Outcome<> _opened;
};

} // namespace sv::platform
