/*
 * Sets up a run's log file and console output, prunes old logs, and keeps a marker file that tells
 * the next start whether the previous run ended without removing it. setup_logging() fills the one
 * shared LogState, and the directory it settles on also decides where the marker lives and which
 * logs are pruned. The order of calls matters: after set-up, session_crashed() and
 * get_crashed_session_log() have to be asked before write_session_marker(), which overwrites the
 * marker they read. remove_session_marker() then belongs to the orderly end of the run.
 */
#include "log_config.h"

#include "app_paths.h"
#include "atomic_io.h"
#include "core/platform/unique_fd.h"
#include "logging.h"
#include "loose_values.h"
#include "utf8.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QString>
#include <QStringDecoder>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace sv {

namespace {

constexpr const char *kLogDirName = "logs";
constexpr const char *kSessionMarker = ".session_active";

struct LogState {
    bool configured = false;
    // Set even when no log file could be opened, whereas log_file stays empty then. Markers and
    // pruning depend on this one, so they also work in a console-only session.
    std::optional<fs::path> log_dir;
    std::optional<fs::path> log_file;
    // Held open with a shared lock for the whole session: it tells the pruning of any instance
    // that this log is in use.
    platform::UniqueFd log_file_fd;
    std::terminate_handler orig_excepthook = nullptr;
};

LogState &state() {
    static LogState s;
    return s;
}

std::string local_stamp(const char *format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

// "2025-03-14T09:26:53.589793+00:00"; the fraction is left out when it is zero.
std::string utc_iso_now() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    // For 1741944413589793 microseconds, secs is 1741944413 and the fraction 589793. The zero
    // padding below matters for small values: 42 must become ".000042", not ".42".
    const long fraction = static_cast<long>(micros % 1000000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out(buf, n);
    if (fraction != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", fraction);
        out += frac;
    }
    return out + "+00:00";
}

// The marker's lines; nothing when the file cannot be read or is not UTF-8.
std::optional<QStringList> marker_lines(const fs::path &marker) {
    const std::optional<std::string> bytes = read_regular_file(marker);
    if (!bytes)
        return std::nullopt;
    // Stateless makes a sequence cut off at the end of the bytes an error; a stateful decoder
    // would hold it back for more input and report nothing.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(QByteArrayView(bytes->data(), qsizetype(bytes->size())));
    if (decoder.hasError())
        return std::nullopt;
    // "\r\n" comes first in the alternation, so a Windows line end counts as one break and not as
    // two with an empty line between.
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(breaks);
    // Text that ends in a line break splits into a last empty piece, which is not a line:
    // "pid=7\n" gives one line, not two.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Creates (or reopens, appending) a session log file private to the user and takes a shared lock
// on it. Not valid, with errno set, when the file cannot be opened.
platform::UniqueFd open_session_log(const fs::path &path) {
    // O_APPEND keeps the records of two processes that share the file from overwriting each other,
    // and O_NOFOLLOW refuses a symbolic link planted under the log's name.
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd)
        ::flock(fd.get(), LOCK_SH | LOCK_NB); // advisory; a file system without locks still logs
    return fd;
}

// Whether another open file description holds a lock on the file: a live session's log. The
// lock taken for the test goes with the descriptor.
bool in_use_by_a_session(const fs::path &path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // flock() locks belong to the open file description, so this fresh one conflicts even with the
    // lock this process holds on its own log. A file that cannot be opened counts as not in use.
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool is_session_log_name(std::string_view name) {
    constexpr std::string_view prefix = "sorvanelle-";
    constexpr std::string_view suffix = ".log";
    return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
}

void terminate_hook() {
    // std::terminate() can also run without an exception, for example when a joinable std::thread
    // is destroyed; then there is nothing to log.
    if (std::exception_ptr error = std::current_exception())
        log_unhandled_exception(error);
    if (state().orig_excepthook)
        state().orig_excepthook();
    // Reached when there was no earlier handler or it returned, since a terminate handler must not
    // return.
    std::abort();
}

} // namespace

namespace internal {

void cleanup_old_sessions(const fs::path &log_dir) {
    struct Entry {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_session_log_name(it->path().filename().native()))
            continue;
        std::error_code time_ec;
        const auto mtime = fs::last_write_time(it->path(), time_ec); // follows links
        if (time_ec)
            continue;
        entries.push_back({it->path(), mtime});
    }
    // Oldest first, so the loop below deletes from the front and can stop as soon as few enough
    // are left.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.mtime < b.mtime; });
    // Counts down only on a real deletion. With 23 logs of which the oldest is locked, that one is
    // skipped, the next three are deleted and the loop stops at 20.
    std::size_t remaining = entries.size();
    for (const Entry &entry : entries) {
        if (remaining <= static_cast<std::size_t>(kMaxKeptSessions))
            break;
        // A log that a running session writes stays, and counts among the kept ones.
        if (in_use_by_a_session(entry.path))
            continue;
        std::error_code rm_ec;
        fs::remove(entry.path, rm_ec);
        if (rm_ec)
            return; // the rest waits for a later run
        --remaining;
    }
}

// Turns the application name into a lower-case file name part: letters and digits stay, runs of
// anything else become one dash, and dashes at the ends vanish. "My App (2)" maps to "my-app--2-"
// and comes out as "my-app-2". An empty name, or one without letters or digits, gives "app".
std::string app_slug() {
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty())
        name = QStringLiteral("app");
    QString mapped;
    for (char32_t cp : name.toUcs4()) {
        if (QChar::isLetterOrNumber(cp))
            mapped += QString::fromUcs4(&cp, 1).toLower();
        else
            mapped += QLatin1Char('-');
    }
    const QStringList pieces = mapped.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    const QString slug = pieces.join(QLatin1Char('-'));
    return slug.isEmpty() ? std::string("app") : slug.toStdString();
}

// The slug gives each application name its own marker, such as ".session_active-my-app-2", in a
// shared log directory. Empty before set-up, which turns the marker functions into no-ops.
std::optional<fs::path> marker_path() {
    const auto &dir = state().log_dir;
    if (!dir)
        return std::nullopt;
    return *dir / (std::string(kSessionMarker) + "-" + app_slug());
}

// The first "pid=" line decides: if its value is not an integer, later lines are not tried.
std::optional<long long> pid_from_marker(const fs::path &marker) {
    const auto lines = marker_lines(marker);
    if (!lines)
        return std::nullopt;
    for (const QString &line : *lines) {
        if (!line.startsWith(QStringLiteral("pid=")))
            continue;
        const auto pid = values::to_int(json::Json(line.mid(4).toStdString()));
        if (!pid)
            return std::nullopt;
        return *pid;
    }
    return std::nullopt;
}

bool pid_is_running(long long pid) {
    // kill() takes zero and negative values as process groups, and a value beyond pid_t would be
    // cut to some other pid by the cast, so neither may reach it.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    // Signal 0 delivers nothing and only checks that the process exists. EPERM means that it
    // exists but belongs to another user, so it counts as running.
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM;
}

// Sinks are detached first, so held-back repeat counts still reach the old file. The terminate
// handler and Qt's message handler are left installed.
void reset_logging_for_tests() {
    log::detach_all_sinks();
    state() = LogState{};
}

} // namespace internal

using namespace internal;

fs::path setup_logging(bool verbose) {
    LogState &s = state();
    if (s.configured)
        return *s.log_dir;
    const fs::path primary = get_user_data_dir() / kLogDirName;
    // Provisional: it stays the log directory if both attempts below fail, and is replaced by the
    // directory of the attempt that succeeds.
    s.log_dir = primary;
    log::detach_all_sinks();
    const auto file_level = verbose ? spdlog::level::debug : spdlog::level::info;
    const std::string stamp = local_stamp("%Y%m%d-%H%M%S");
    log::attach_console(verbose ? spdlog::level::debug : spdlog::level::warn);
    s.log_file.reset();

    // The stamp has a resolution of one second, so two starts within the same second append to the
    // same file, each with its own shared lock.
    const std::string file_name = "sorvanelle-" + stamp + ".log";
    // Why a candidate failed, said once the sinks are in place (so also in the file).
    std::vector<std::string> failures;
    // Attempt 0 tries the user data directory and attempt 1 the temporary fallback, which is
    // skipped once log_file is set.
    for (int attempt = 0; attempt < 2 && !s.log_file; ++attempt) {
        platform::UniqueFd fd;
        fs::path dir = primary;
        try {
            if (attempt == 1)
                dir = temp_fallback_root() / kLogDirName;
            create_private_directories(dir);
            fd = open_session_log(dir / file_name);
            if (!fd)
                throw fs::filesystem_error("cannot open the session log", dir / file_name,
                                           std::error_code(errno, std::generic_category()));
            // The sink opens the path a second time for writing; fd serves only to hold the lock.
            // State is assigned after this call, so an attempt that throws leaves no half-set
            // log_file behind.
            log::attach_file(dir / file_name, file_level);
            s.log_dir = dir;
            s.log_file = dir / file_name;
            s.log_file_fd = std::move(fd);
        } catch (const fs::filesystem_error &e) {
            failures.push_back("Could not open a log file in " + log::escaped(dir.native()) + ": " +
                               log::plain_reason(e.code()));
        } catch (const spdlog::spdlog_ex &e) {
            failures.push_back("Could not open a log file in " + log::escaped(dir.native()) + ": " +
                               log::escaped(std::string_view(e.what())));
        }
    }
    start_reporting_directory_fallbacks();
    for (const std::string &failure : failures)
        log::get("root")->warn("{}", failure);
    if (!s.log_file)
        log::get("root")->warn("Could not open a log file; logging to console only.");

    // Qt's own chatter below WARNING stays out of the session log, as other libraries' does.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.*.debug=false\nqt.*.info=false"));
    log::install_qt_message_handler();

    // Old sessions are pruned by prune_session_logs(), once this instance holds its lock: a start
    // that is turned away must not touch the logs of the instance that runs.
    s.configured = true;
    return *s.log_dir;
}

void prune_session_logs() {
    if (state().configured)
        cleanup_old_sessions(*state().log_dir);
}

fs::path get_log_dir() {
    if (!state().log_dir)
        throw std::runtime_error("setup_logging() has not been called yet");
    return *state().log_dir;
}

std::optional<fs::path> get_log_file() {
    return state().log_file;
}

void log_unhandled_exception(std::exception_ptr error) {
    const log::CaughtFailure failure = log::describe_failure(error);
    log::get("sorvanelle.crash")
        ->critical("Unhandled exception\n{} (exception type {})", failure.message, failure.type);
}

// To be called once per process: a second call would read back terminate_hook as the previous
// handler, and the hook would then call itself.
void install_excepthook() {
    state().orig_excepthook = std::get_terminate();
    std::set_terminate(terminate_hook);
}

void write_session_marker() {
    const auto marker = marker_path();
    if (!marker)
        return;
    std::string text = "pid=" + std::to_string(::getpid()) + "\n";
    text += "started=" + utc_iso_now() + "\n";
    // Without a log file the line is left out, and get_crashed_session_log() finds nothing to
    // offer for this session.
    if (state().log_file)
        text += "logfile=" + state().log_file->filename().string() + "\n";
    const platform::UniqueFd fd(
        ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return; // best effort: a session without a marker is no failure
    ::fchmod(fd.get(), 0600);
    std::string_view rest = text;
    while (!rest.empty()) {
        // write() may take only part of the text, so the loop goes on with the rest. Any error but
        // EINTR ends it and leaves a shortened marker.
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A marker that is already gone is fine. Any other failure throws, because a marker left behind
// would make the next start report a crash.
void remove_session_marker() {
    const auto marker = marker_path();
    if (!marker)
        return;
    std::error_code ec;
    fs::remove(*marker, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("cannot remove session marker", *marker, ec);
}

bool session_crashed() {
    const auto marker = marker_path();
    std::error_code ec;
    if (!marker || !fs::exists(*marker, ec))
        return false;
    // Only a different, live process clears the suspicion. A marker with this process's own pid is
    // from an earlier run whose number was reused, and one without a readable pid also counts as a
    // crash.
    const auto pid = pid_from_marker(*marker);
    if (pid && *pid != ::getpid() && pid_is_running(*pid))
        return false;
    return true;
}

// Does not check whether the marker's process still runs; that is session_crashed()'s part.
std::optional<fs::path> get_crashed_session_log() {
    const auto &dir = state().log_dir;
    const auto marker = marker_path();
    std::error_code ec;
    if (!dir || !marker || !fs::exists(*marker, ec))
        return std::nullopt;
    const auto lines = marker_lines(*marker);
    if (!lines)
        return std::nullopt;
    for (const QString &line : *lines) {
        if (!line.startsWith(QStringLiteral("logfile=")))
            continue;
        const QString name = utf8::trim(line.mid(8));
        // Only a plain file name in the log directory; the marker must not point elsewhere.
        if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") ||
            name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
            return std::nullopt;
        const fs::path candidate = *dir / name.toStdString();
        // The log may have been deleted since the marker was written, so the name alone is not
        // enough.
        if (fs::exists(candidate, ec))
            return candidate;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace sv
