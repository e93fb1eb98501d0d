#include "renderer_probe.h"

#include "core/platform/executable.h"
#include "core/platform/sockets.h"
#include "core/result.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace sv::app {

namespace {

using Clock = std::chrono::steady_clock;

// The helper's answer is one short line after the names of its driver files; its stderr is kept
// only as far as a log line goes.
constexpr qsizetype kMaxAnswerBytes = 64 * 1024;
constexpr qsizetype kMaxHelperErrorBytes = 2048;
// The niceness of a helper asked in the background.
constexpr int kLowerPriority = 10;
// How long a helper that was told to end (or has closed its output) may take to be reaped.
constexpr std::chrono::milliseconds kReapTime{200};

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// A complete line that names no driver file: the answer itself.
bool has_answer_line(const QByteArray &out) {
    qsizetype from = 0;
    for (qsizetype end = out.indexOf('\n'); end >= 0; end = out.indexOf('\n', from)) {
        if (!QByteArrayView(out).sliced(from, end - from).startsWith("driver "))
            return true;
        from = end + 1;
    }
    return false;
}

QString seconds_text(std::chrono::milliseconds duration) {
    return QString::number(static_cast<double>(duration.count()) / 1000.0) + QStringLiteral(" s");
}

} // namespace

std::filesystem::path RendererProbe::default_helper() {
    const std::filesystem::path executable = platform::executable_path();
    return executable.empty() ? executable : executable.parent_path() / kHelperName;
}

RendererProbe::RendererProbe(Settings settings)
    : _settings(std::move(settings))
    , _started(Clock::now()) {
    if (_settings.helper.empty()) {
        _settings.helper = default_helper();
        if (_settings.helper.empty())
            return; // the portable build knows it once the application object exists
    }
    _start();
}

RendererProbe::~RendererProbe() {
    if (_pid > 0)
        _reap(true);
}

void RendererProbe::_start() {
    _start_tried = true;
    _started = Clock::now();
    if (_settings.helper.empty()) {
        _settings.helper = default_helper();
        if (_settings.helper.empty()) {
            _answer = RendererAnswer{RendererAnswer::Kind::Failed,
                                     {},
                                     QStringLiteral("the client's own directory is not known"),
                                     {},
                                     {}};
            return;
        }
    }
    platform::UniqueFd out_read;
    platform::UniqueFd out_write;
    platform::UniqueFd err_read;
    platform::UniqueFd err_write;
    // Close-on-exec: only the helper's own ends (dup2'd to 1 and 2) reach it; nothing leaks into
    // other children.
    Outcome<> piped = platform::open_pipe(out_read, out_write);
    if (piped.ok()) {
        piped = platform::open_pipe(err_read, err_write);
    }
    if (!piped.ok()) {
        _answer = RendererAnswer{
            RendererAnswer::Kind::Failed,
            {},
            QStringLiteral("no pipe for its answer: %1").arg(QString::fromStdString(piped.reason)),
            {},
            {}};
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    const std::string path = _settings.helper.native();
    std::string name = path;
    char *const argv[] = {name.data(), nullptr};
    pid_t pid = -1;
    // The helper inherits the environment: it must see the display and the Qt platform the
    // client will use.
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        _answer = RendererAnswer{RendererAnswer::Kind::Failed,
                                 {},
                                 QStringLiteral("%1 could not be started: %2")
                                     .arg(QString::fromStdString(path),
                                          QString::fromStdString(system_error_text(error))),
                                 {},
                                 {}};
        return;
    }
    _pid = pid;
    // Best effort: at worst the helper competes with the client as an equal.
    if (_settings.lower_priority)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kLowerPriority);
    _out = std::move(out_read);
    _err = std::move(err_read);
}

const RendererAnswer &RendererProbe::answer() {
    if (!_answer) {
        if (!_start_tried)
            _start();
        if (!_answer)
            _collect(true);
    }
    return *_answer;
}

bool RendererProbe::poll() {
    if (!_answer) {
        if (!_start_tried)
            _start();
        if (!_answer)
            return _collect(false);
    }
    return true;
}

bool RendererProbe::_collect(bool wait) {
    bool timed_out = false;
    // Both pipes are drained together: a helper that fills its stderr must not stall its answer.
    while ((_out || _err) && !has_answer_line(_out_text)) {
        const std::chrono::milliseconds left = left_until(deadline());
        if (left.count() == 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        for (const platform::UniqueFd *fd : {&_out, &_err}) {
            if (*fd)
                fds[count++] = pollfd{fd->get(), POLLIN, 0};
        }
        const int ready = ::poll(fds, count, wait ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && !wait)
            return false;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            platform::UniqueFd &fd = fds[i].fd == _out.get() ? _out : _err;
            QByteArray &kept = &fd == &_out ? _out_text : _err_text;
            const qsizetype limit = &fd == &_out ? kMaxAnswerBytes : kMaxHelperErrorBytes;
            char buffer[4096];
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                kept.append(buffer,
                            std::min<qsizetype>(n, std::max<qsizetype>(0, limit - kept.size())));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
    _finish(timed_out);
    return true;
}

void RendererProbe::_finish(bool timed_out) {
    _out.reset();
    _err.reset();
    RendererAnswer answer;
    answer.helper_errors = _err_text;
    const bool answered = has_answer_line(_out_text);
    // The answer is in: the helper has nothing more to do, and is not waited for.
    const QString ending = _reap(answered || timed_out);
    QByteArray line;
    if (answered) {
        for (const QByteArray &each : _out_text.split('\n')) {
            if (!each.startsWith("driver ")) {
                line = each.trimmed();
                break;
            }
            if (answer.driver_files.size() < kMaxDriverFiles && each.size() > 8)
                answer.driver_files.emplace_back(each.mid(7).toStdString());
        }
    }
    if (line == "none") {
        answer.kind = RendererAnswer::Kind::NoOpenGL;
    } else if (line.startsWith("renderer ") && line.size() > 9) {
        answer.kind = RendererAnswer::Kind::Renderer;
        answer.renderer = line.mid(9).left(kMaxRendererChars);
    } else if (answered) {
        answer.problem = QStringLiteral("it gave an answer the client does not know");
    } else if (timed_out) {
        answer.problem =
            QStringLiteral("it did not answer within %1").arg(seconds_text(_settings.timeout));
    } else {
        answer.problem = QStringLiteral("it ended without an answer (%1)").arg(ending);
    }
    if (answer.kind == RendererAnswer::Kind::Failed)
        answer.driver_files.clear();
    _out_text.clear();
    _err_text.clear();
    _answer = std::move(answer);
}

QString RendererProbe::_reap(bool kill_first) {
    if (_pid <= 0)
        return QStringLiteral("not started");
    if (kill_first)
        ::kill(_pid, SIGKILL);
    const Clock::time_point deadline = Clock::now() + kReapTime;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        if (done == _pid)
            break;
        if (done < 0 && errno != EINTR) {
            _pid = -1; // reaped elsewhere, or children are not kept (SIGCHLD ignored)
            return QStringLiteral("its end was not seen");
        }
        if (left_until(deadline).count() == 0) {
            if (kill_first) {
                // Stuck in its driver, past even SIGKILL for now: left to the system.
                _pid = -1;
                return QStringLiteral("it could not be stopped");
            }
            ::kill(_pid, SIGKILL);
            kill_first = true;
            continue;
        }
        ::poll(nullptr, 0, 5);
    }
    _pid = -1;
    if (WIFEXITED(status))
        return QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    return QStringLiteral("ended");
}

} // namespace sv::app
