#pragma once
// A worker thread its owner stops with a bound: started through threads::start, asked to stop by
// the owner's own means (a flag, a wake-up, a closed socket, a quit queued to its event loop),
// waited for up to a limit and, when it has not ended by then, left behind to end by itself:
// never terminated. A body that may be left behind must reach what it shares with its owner only
// through shared pointers.
//
// One bounded stop serves both kinds of thread: StoppableWorker for a std::thread running a
// body, QThreadStop for a QThread running an event loop.
//
// Lives on its owner's thread; not synchronised. Move-only.

#include "core/result.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QThread;

namespace sv::platform {

// The shape every stop of a worker thread takes. On the thread itself there is nothing to wait
// for; elsewhere `ended_within(limit)` waits up to `limit` and tells whether the thread ended.
// A thread that did not end is handed to `leave`, which lets it go on alone. True when it ended.
template <class EndedWithin, class Leave>
bool bounded_stop(bool on_own_thread, std::chrono::milliseconds limit, EndedWithin &&ended_within,
                  Leave &&leave) {
    if (!on_own_thread && ended_within(limit)) {
        return true;
    }
    leave();
    return false;
}

class StoppableWorker {
public:
    StoppableWorker() = default;
    StoppableWorker(StoppableWorker &&) noexcept = default;
    StoppableWorker &operator=(StoppableWorker &&other) noexcept;
    StoppableWorker(const StoppableWorker &) = delete;
    StoppableWorker &operator=(const StoppableWorker &) = delete;
    // Joins a thread whose body has returned; leaves one still running behind.
    ~StoppableWorker();

    // Runs `body` on a new thread. When the system refuses one, the refusal (threads::start's),
    // and no thread (the body never runs). A thread held before is let go as by the destructor.
    Outcome<> start(std::function<void()> body);

    // A thread is held (started and not yet stopped).
    bool started() const { return _thread.joinable(); }

    // After the owner asked the body to end: waits up to `limit` for it to return, then joins
    // the thread when it has and leaves it behind when not; no thread is held afterwards. True
    // when the body had returned (also when no thread was held). Called on the worker's own
    // thread, it leaves the thread at once and returns false.
    bool stop(std::chrono::milliseconds limit);

private:
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    void _let_go();

    std::shared_ptr<Done> _done;
    std::thread _thread;
};

// The bounded stop of a QThread, the same as StoppableWorker::stop: made for the thread before
// it starts, it watches the thread's end from then on. stop(), once the owner asked the thread's
// event loop to quit, waits up to a limit and returns true when the thread has finished (also
// when it never ran). When it has not, the thread is left to finish by itself and false comes
// back: it loses its Qt parent, `at_end_when_left` runs on it as it finishes (the objects that
// live on it go there), and it deletes itself afterwards; the owner no longer owns it. Called on
// the thread itself, stop() leaves the thread at once.
//
// Lives on the thread the QThread object belongs to. Not copyable.
class QThreadStop {
public:
    explicit QThreadStop(QThread &thread, std::function<void()> at_end_when_left = {});
    QThreadStop(const QThreadStop &) = delete;
    QThreadStop &operator=(const QThreadStop &) = delete;

    bool stop(std::chrono::milliseconds limit);

private:
    // Whether the thread was left and whether it has come to its end, settled under one lock:
    // the thread may finish at any moment around the time it is left, and exactly one side
    // must then run what follows the end.
    struct Ending {
        std::mutex lock;
        bool left = false;
        bool finished = false;
        std::function<void()> at_end;
    };

    QThread *_thread = nullptr; // null once left
    std::shared_ptr<Ending> _ending;
};

} // namespace sv::platform
