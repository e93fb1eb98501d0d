#pragma once
// Starting worker threads without ending the process when the system refuses one. At the
// process's thread limit or out of memory, std::thread throws std::system_error (fatal when
// nobody catches it) and QThread::start only prints a message and leaves the thread stopped.
// Workers start through these functions, which turn a refusal into a failed outcome for the
// caller's own error path; tests make the next starts fail to drive those paths.

#include "core/result.h"

#include <QThread>

#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace sv::threads {

// A refused start: the system's error code, and describe() of it as the reason.
Outcome<> refusal(const std::error_code &error);

// Runs `body` on a new thread, held in `started` (which holds none before). When the thread
// cannot be started, the refusal, and `started` still holds none; `body` then never runs.
Outcome<> start(std::function<void()> body, std::thread &started);

// Starts `thread` (QThread::start). The refusal when it did not start; success when it runs, or
// was already running (and nothing was done, as QThread::start does).
Outcome<> start(QThread &thread, QThread::Priority priority = QThread::InheritPriority);

// The plain text of a refusal, for status lines and logs: "cannot start a thread (…)".
std::string describe(const std::error_code &error);

// Tests only: after `after` more starts that go ahead, the next `count` fail with `error`, as a
// refusing system would make them.
void fail_next_starts_for_testing(int count,
                                  std::errc error = std::errc::resource_unavailable_try_again,
                                  int after = 0);

} // namespace sv::threads
