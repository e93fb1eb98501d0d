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

bool stop_thread(QThread &thread, std::chrono::milliseconds limit,
                 std::function<void()> at_end_when_left) {
    // Whether the thread was left and whether it has come to its end, settled under one lock:
    // the thread may finish at any moment around the time it is left, and exactly one side
    // must then run what follows the end.
    struct Ending {
        std::mutex lock;
        bool left = false;
        bool finished = false;
        std::function<void()> at_end;
    };
    auto ending = std::make_shared<Ending>();
    ending->at_end = std::move(at_end_when_left);
    QThread *const running = &thread;
    const auto after_end = [ending, running] {
        if (ending->at_end) {
            ending->at_end();
        }
        running->deleteLater();
    };
    const QMetaObject::Connection watch = QObject::connect(
        &thread, &QThread::finished, &thread,
        [ending, after_end] {
            bool left = false;
            {
                std::lock_guard guard(ending->lock);
                ending->finished = true;
                left = ending->left;
            }
            if (left) {
                after_end();
            }
        },
        Qt::DirectConnection);
    return bounded_stop(
        QThread::currentThread() == &thread, limit,
        [&thread, watch](std::chrono::milliseconds wait) {
            if (!thread.wait(QDeadlineTimer(wait))) {
                return false;
            }
            QObject::disconnect(watch);
            return true;
        },
        [&thread, ending, after_end, limit] {
            // Its parent's end must not take a running thread along.
            thread.setParent(nullptr);
            bool finished = false;
            {
                std::lock_guard guard(ending->lock);
                ending->left = true;
                finished = ending->finished;
            }
            // Finished between the wait and the leaving: its end passed without a clean-up,
            // which follows here once the thread's last steps are done.
            if (finished && thread.wait(QDeadlineTimer(limit))) {
                after_end();
            }
        });
}

} // namespace sv::platform
