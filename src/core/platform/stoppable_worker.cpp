#include "core/platform/stoppable_worker.h"

#include "core/thread_start.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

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

Outcome<> StoppableWorker::start(std::function<void()> body) {
    _let_go();
    auto done = std::make_shared<Done>();
    Outcome<> started = threads::start(
        [done, body = std::move(body)] {
            body();
            {
                std::lock_guard guard(done->lock);
                done->done = true;
            }
            done->cv.notify_all();
        },
        _thread);
    if (started.ok()) {
        _done = std::move(done);
    }
    return started;
}

bool StoppableWorker::stop(std::chrono::milliseconds limit) {
    if (!_thread.joinable()) {
        return true;
    }
    const bool ended = bounded_stop(
        _thread.get_id() == std::this_thread::get_id(), limit,
        [this](std::chrono::milliseconds wait) {
            std::unique_lock guard(_done->lock);
            return _done->cv.wait_for(guard, wait, [this] { return _done->done; });
        },
        [this] { _thread.detach(); });
    if (ended) {
        _thread.join();
    }
    _done.reset();
    return ended;
}

void StoppableWorker::_let_go() {
    stop(std::chrono::milliseconds(0));
}

namespace {

// What follows the end of a thread that was left: its residents, then the thread object itself.
void clean_up_after(QThread &thread, const std::function<void()> &at_end) {
    if (at_end) {
        at_end();
    }
    thread.deleteLater();
}

} // namespace

QThreadStop::QThreadStop(QThread &thread, std::function<void()> at_end_when_left)
    : _thread(&thread)
    , _ending(std::make_shared<Ending>()) {
    _ending->at_end = std::move(at_end_when_left);
    // Connected before the thread starts, so that the thread sees all of this; the lock taken
    // last thing on the thread lets stop() see everything the thread did.
    QObject::connect(
        &thread, &QThread::finished, &thread,
        [ending = _ending, running = &thread] {
            bool left = false;
            {
                std::lock_guard guard(ending->lock);
                ending->finished = true;
                left = ending->left;
            }
            if (left) {
                clean_up_after(*running, ending->at_end);
            }
        },
        Qt::DirectConnection);
}

bool QThreadStop::stop(std::chrono::milliseconds limit) {
    if (_thread == nullptr) {
        return true;
    }
    QThread &thread = *_thread;
    const bool ended = bounded_stop(
        QThread::currentThread() == &thread, limit,
        [this, &thread](std::chrono::milliseconds wait) {
            if (!thread.wait(QDeadlineTimer(wait))) {
                return false;
            }
            std::lock_guard guard(_ending->lock); // pairs with the thread's last lock
            return true;
        },
        [this, &thread, limit] {
            // Its parent's end must not take a running thread along.
            thread.setParent(nullptr);
            bool finished = false;
            {
                std::lock_guard guard(_ending->lock);
                _ending->left = true;
                finished = _ending->finished;
            }
            // Finished between the wait and the leaving: its end passed without the clean-up,
            // which follows here once the thread's last steps are done.
            if (finished && thread.wait(QDeadlineTimer(limit))) {
                clean_up_after(thread, _ending->at_end);
            }
        });
    if (!ended) {
        _thread = nullptr;
    }
    return ended;
}

} // namespace sv::platform
