#include "renderer_probe.h"

#include "core/platform/executable.h"
#include "core/platform/sockets.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace sv::app {

namespace {

using Clock = std::chrono::steady_clock;

// The helper's answer is one short line; its stderr is kept only as far as a log line goes.
constexpr qsizetype kMaxAnswerBytes = 1024;
constexpr qsizetype kMaxHelperErrorBytes = 2048;
// How long a helper that was told to end (or has closed its output) may take to be reaped.
constexpr std::chrono::milliseconds kReapTime{200};

QString errno_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

QString seconds_text(std::chrono::milliseconds duration) {
    return QString::number(static_cast<double>(duration.count()) / 1000.0) + QStringLiteral(" s");
}

} // namespace

RendererProbe::RendererProbe(Settings settings)
    : _settings(std::move(settings))
    , _started(Clock::now()) {
    if (_settings.helper.empty()) {
        const std::filesystem::path executable = platform::executable_path();
        if (executable.empty())
            return; // the portable build knows it once the application object exists
        _settings.helper = executable.parent_path() / kHelperName;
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
        const std::filesystem::path executable = platform::executable_path();
        if (executable.empty()) {
            _answer = RendererAnswer{RendererAnswer::Kind::Failed,
                                     {},
                                     QStringLiteral("the client's own directory is not known"),
                                     {}};
            return;
        }
        _settings.helper = executable.parent_path() / kHelperName;
    }
    platform::UniqueFd out_read;
    platform::UniqueFd out_write;
    platform::UniqueFd err_read;
    platform::UniqueFd err_write;
    // Close-on-exec: only the helper's own ends (dup2'd to 1 and 2) reach it; nothing leaks into
    // other children.
    if (!platform::open_pipe(out_read, out_write) || !platform::open_pipe(err_read, err_write)) {
        _answer =
            RendererAnswer{RendererAnswer::Kind::Failed,
                           {},
                           QStringLiteral("no pipe for its answer: %1").arg(errno_text(errno)),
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
                                     .arg(QString::fromStdString(path), errno_text(error)),
                                 {}};
        return;
    }
    _pid = pid;
    _out = std::move(out_read);
    _err = std::move(err_read);
}

const RendererAnswer &RendererProbe::answer() {
    if (!_answer) {
        if (!_start_tried)
            _start();
        if (!_answer)
            _collect();
    }
    return *_answer;
}

void RendererProbe::_collect() {
    const Clock::time_point deadline = _started + _settings.timeout;
    QByteArray out;
    QByteArray errors;
    bool timed_out = false;
    // Both pipes are drained together: a helper that fills its stderr must not stall its answer.
    while ((_out || _err) && !out.contains('\n')) {
        const std::chrono::milliseconds left = left_until(deadline);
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
        const int ready = ::poll(fds, count, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            platform::UniqueFd &fd = fds[i].fd == _out.get() ? _out : _err;
            QByteArray &kept = &fd == &_out ? out : errors;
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
    _out.reset();
    _err.reset();

    RendererAnswer answer;
    answer.helper_errors = errors;
    const qsizetype end = out.indexOf('\n');
    // The answer is in: the helper has nothing more to do, and is not waited for.
    const QString ending = _reap(end >= 0 || timed_out);
    const QByteArray line = end >= 0 ? out.left(end).trimmed() : QByteArray();
    if (line == "none") {
        answer.kind = RendererAnswer::Kind::NoOpenGL;
    } else if (line.startsWith("renderer ") && line.size() > 9) {
        answer.kind = RendererAnswer::Kind::Renderer;
        answer.renderer = line.mid(9).left(kMaxRendererChars);
    } else if (end >= 0) {
        answer.problem = QStringLiteral("it gave an answer the client does not know");
    } else if (timed_out) {
        answer.problem =
            QStringLiteral("it did not answer within %1").arg(seconds_text(_settings.timeout));
    } else {
        answer.problem = QStringLiteral("it ended without an answer (%1)").arg(ending);
    }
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
