#pragma once
// A worker thread its owner stops with a bound: started through threads::start, asked to stop by
// the owner's own means (a flag, a wake-up, a closed socket), waited for up to a limit and, when
// it has not ended by then, left behind to end by itself: never terminated. A body that may be
// left behind must reach what it shares with its owner only through shared pointers.
//
// Lives on its owner's thread; not synchronised. Move-only.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace sv::platform {

class StoppableWorker {
public:
    StoppableWorker() = default;
    StoppableWorker(StoppableWorker &&) noexcept = default;
    StoppableWorker &operator=(StoppableWorker &&other) noexcept;
    StoppableWorker(const StoppableWorker &) = delete;
    StoppableWorker &operator=(const StoppableWorker &) = delete;
    // Joins a thread whose body has returned; leaves one still running behind.
    ~StoppableWorker();

    // Runs `body` on a new thread. When the system refuses one, the reason, and no thread (the
    // body never runs). A thread held before is let go as by the destructor.
    std::error_code start(std::function<void()> body);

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

} // namespace sv::platform
