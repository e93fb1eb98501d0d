#include "thread_start.h"

#include "result.h"

#include <atomic>
#include <new>

namespace sv::threads {

namespace {

std::atomic<int> g_passing_starts{0};
std::atomic<int> g_failing_starts{0};
std::atomic<int> g_failure_code{0};

// One less of `count`; false when it was already 0.
bool take_one(std::atomic<int> &count) {
    int left = count.load();
    while (left > 0) {
        if (count.compare_exchange_weak(left, left - 1))
            return true;
    }
    return false;
}

// True, with the injected reason in `error`, when a test asked this start to fail.
bool injected_failure(std::error_code &error) {
    if (take_one(g_passing_starts))
        return false;
    if (!take_one(g_failing_starts))
        return false;
    error = std::error_code(g_failure_code.load(), std::generic_category());
    return true;
}

} // namespace

Outcome<> refusal(const std::error_code &error) {
    return {error, describe(error)};
}

Outcome<> start(std::function<void()> body, std::thread &started) {
    std::error_code error;
    if (injected_failure(error))
        return refusal(error);
    try {
        started = std::thread(std::move(body));
        return {};
    } catch (const std::system_error &failure) {
        error = failure.code();
    } catch (const std::bad_alloc &) {
        error = std::make_error_code(std::errc::not_enough_memory);
    }
    return refusal(error);
}

Outcome<> start(QThread &thread, QThread::Priority priority) {
    if (thread.isRunning())
        return {};
    if (std::error_code error; injected_failure(error))
        return refusal(error);
    thread.start(priority);
    // A refused thread is left neither running nor finished; one that started is running, or
    // finished when it already ended.
    if (!thread.isRunning() && !thread.isFinished())
        return refusal(std::make_error_code(std::errc::resource_unavailable_try_again));
    return {};
}

std::string describe(const std::error_code &error) {
    return "cannot start a thread (" + system_error_text(error) + ")";
}

void fail_next_starts_for_testing(int count, std::errc error, int after) {
    g_failure_code.store(static_cast<int>(error));
    g_passing_starts.store(after);
    g_failing_starts.store(count);
}

} // namespace sv::threads
