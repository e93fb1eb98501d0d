#include "core/platform/stoppable_worker.h"

#include "core/thread_start.h"

#include <utility>

namespace sv::platform {

StoppableWorker &StoppableWorker::operator=(StoppableWorker &&other) noexcept {
    if (this != &other) {
        _let_go();
        _done = std::move(other._done);
        _thread = std::move(other._thread);
    }
    return *this;
}

StoppableWorker::~StoppableWorker() {
    _let_go();
}

std::error_code StoppableWorker::start(std::function<void()> body) {
    _let_go();
    auto done = std::make_shared<Done>();
    std::error_code error;
    _thread = threads::start(
        [done, body = std::move(body)] {
            body();
            {
                std::lock_guard guard(done->lock);
                done->done = true;
            }
            done->cv.notify_all();
        },
        error);
    if (!error) {
        _done = std::move(done);
    }
    return error;
}

bool StoppableWorker::stop(std::chrono::milliseconds limit) {
    if (!_thread.joinable()) {
        return true;
    }
    if (_thread.get_id() == std::this_thread::get_id()) {
        _thread.detach();
        _done.reset();
        return false;
    }
    bool ended = false;
    {
        std::unique_lock guard(_done->lock);
        ended = _done->cv.wait_for(guard, limit, [this] { return _done->done; });
    }
    if (ended) {
        _thread.join();
    } else {
        _thread.detach();
    }
    _done.reset();
    return ended;
}

void StoppableWorker::_let_go() {
    stop(std::chrono::milliseconds(0));
}

} // namespace sv::platform
