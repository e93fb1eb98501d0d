#pragma once
// The logging layer: one named spdlog logger per module, all writing through the session's
// shared sinks (the file and the console that setup_logging attaches). Loggers may be taken
// before set-up; their records reach whatever sinks are attached at the time of the call.
// Thread-safe: each sink writes one whole record under its own lock.

#include "core/clock.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace sv::log {

// A log call's format string, with the place in the source where the call was written. That
// place is the kind of message a record is (see SessionSink): records are budgeted kind by kind,
// so a message that floods cannot keep another out of the log. Checked at compile time, as
// spdlog's own format strings are.
template <typename... Args> struct SitedFormat {
    template <typename Text>
    consteval SitedFormat(const Text &text, const char *file = __builtin_FILE(),
                          int line = __builtin_LINE())
        : format(text)
        , site(file, line, nullptr) {}

    fmt::format_string<Args...> format;
    spdlog::source_loc site;
};

// The logger of one module: spdlog's, whose debug() ... critical() calls also carry the place
// they were made. Thread-safe, as spdlog's loggers are.
class ModuleLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;

    template <typename... Args>
    void debug(SitedFormat<std::type_identity_t<Args>...> format, Args &&...args) {
        log(format.site, spdlog::level::debug, format.format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(SitedFormat<std::type_identity_t<Args>...> format, Args &&...args) {
        log(format.site, spdlog::level::info, format.format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(SitedFormat<std::type_identity_t<Args>...> format, Args &&...args) {
        log(format.site, spdlog::level::warn, format.format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(SitedFormat<std::type_identity_t<Args>...> format, Args &&...args) {
        log(format.site, spdlog::level::err, format.format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void critical(SitedFormat<std::type_identity_t<Args>...> format, Args &&...args) {
        log(format.site, spdlog::level::critical, format.format, std::forward<Args>(args)...);
    }
};

using Logger = std::shared_ptr<ModuleLogger>;

// The logger of a module path ("remote.protocol", "core.update_manager"); created on first use.
Logger get(std::string_view name);

// The time of the session's records: what their lines show and what the repeat and budget
// windows go by. Empty (the default): the time each record was made. Tests set a clock of their
// own to drive the windows whatever the speed of the machine; the records then show `wall` (by
// default the time of this call) moved on by as much as that clock has run since this call.
void set_clock(Clock clock, spdlog::log_clock::time_point wall = spdlog::log_clock::now());

// Lines as the session writes them: file "2026-12-16 10:26:53 INFO     [name] message",
// console "WARNING  name: message". Level names are DEBUG/INFO/WARNING/ERROR/CRITICAL.
enum class LineFormat { File, Console };

// The longest text of one record that the sinks write; the rest is cut (see capped()).
inline constexpr std::size_t kMaxRecordBytes = 4096;
// The longest part of a peer's value (a name, a version text) that a log line quotes.
inline constexpr std::size_t kMaxQuotedBytes = 200;
// The largest a session's log file grows: a long show, logged with -v, writes a small part of
// it; a peer that keeps a budget's worth of lines coming (about 20 MB an hour) reaches it in
// hours, not days, and twenty sessions' files stay below a gigabyte together.
inline constexpr std::uintmax_t kMaxSessionLogBytes = 32 * 1024 * 1024;

// `text` when it has at most `max_bytes` bytes; otherwise its first `max_bytes` bytes (fewer
// where that would split a UTF-8 character) followed by "… [N more bytes]", N telling
// how many bytes were left out.
std::string capped(std::string_view text, std::size_t max_bytes = kMaxRecordBytes);

// Sink management, used by the session set-up (log_config). Detaching first writes any count
// of repeats and of left-out records still held back.
void detach_all_sinks();
void attach_console(spdlog::level::level_enum level);
// Opens (appends to, creating it 0600) a UTF-8 log file and attaches it; throws
// std::filesystem::filesystem_error when the file cannot be opened. Each record is written
// straight through to the system. A record that cannot be written (a full disk) is said on the
// other sinks, once until writing works again: "Could not write to the log file <path>: no space
// left on device"; the file then tells how many records it lost. The file grows to
// kMaxSessionLogBytes at most, what it held before included: its last line then says "Log file
// <path> reached its limit of 32 MiB: later records of this session are not written to it,
// except crash records" (said on the other sinks too), and only CRITICAL records follow it.
void attach_file(const std::filesystem::path &path, spdlog::level::level_enum level);

// The system's reason for an error, in words that fit inside a sentence ("no space left on
// device", "permission denied"); an abbreviation ("I/O error") keeps its capital.
std::string plain_reason(const std::error_code &error);

// A caught failure in words, for a log line or a status.
struct CaughtFailure {
    // The exception's C++ type, demangled ("std::invalid_argument"); "unknown" for what is no
    // std::exception.
    std::string type;
    // What it says (for a file-system error: what was done, the system's reason and the path,
    // without the library's own prefix); "an unknown failure" for what is no std::exception.
    std::string message;
};
// The failure being handled (called in a catch block), or `error`.
CaughtFailure describe_failure(std::exception_ptr error = std::current_exception());

// Routes Qt's own messages (qDebug/qWarning, QML errors) into the logger of their category.
void install_qt_message_handler();

// Text that came from a peer or a file, made safe to put into a log line: backslashes and
// every character that is not printable (controls such as line feed, carriage return and
// escape, C1 controls, format characters such as bidirectional overrides, line and paragraph
// separators) are written as escapes (\\, \n, \r, \t, \x1b, \u202e), and so are bytes that are
// not UTF-8. Such text can then neither end its line nor forge another, nor drive a terminal.
std::string escaped(std::string_view text);
std::string escaped(const QString &text);

namespace internal {

// The sink attach_file() attaches: the file opened for appending, line format File.
std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::filesystem::path &path,
                                                    spdlog::level::level_enum level,
                                                    std::uintmax_t max_bytes = kMaxSessionLogBytes);

// The sink every logger writes to. A record that no attached sink would write (DEBUG without
// verbose logging) is ignored at once. Every other record is timed by the clock (set_clock), cut
// to kMaxRecordBytes and handed to the attached sinks (file, console), except that
//  - a record equal to the one just before it, when that one was written (same logger, level
//    and text), less than kRepeatWindow after it is only counted. The count goes out as "Last
//    message repeated N times", with the logger and level of the repeated record, just before the
//    next record that is written, when the sinks are detached, or as the process ends. A record
//    that keeps coming is thus written once per window;
//  - of the other records, each kind of message writes at most kMaxRecordsPerWindow within
//    kRateWindow (from the first of them); the rest of that window are counted, and "N more
//    messages of this kind were left out" goes out with its logger and level once the window
//    has passed (before the next record that comes), when the sinks are detached, or as the
//    process ends. Two lines alternating, or any mix of them, cannot fill the disk. A kind is
//    a logger's call site at one level (the record's source location); records that name no
//    site (Qt's without a context) are one kind per logger and level. At most kMaxKinds
//    kinds are followed at once: past them, the windows that have passed are forgotten, and
//    if all are still running, a record of a new site counts with its logger and level.
// CRITICAL records (a crash) are always written at once. Without a clock of its own the record
// times (`msg.time`) are the clock, so tests drive it. Thread-safe: one lock around the whole
// decision.
class SessionSink final : public spdlog::sinks::dist_sink<std::mutex> {
public:
    static constexpr std::chrono::milliseconds kRepeatWindow{1000};
    static constexpr std::chrono::milliseconds kRateWindow{1000};
    static constexpr std::size_t kMaxRecordsPerWindow = 5;
    // The busiest second of a session names a few dozen call sites.
    static constexpr std::size_t kMaxKinds = 64;

    using TimePoint = spdlog::log_clock::time_point;

    // Writes the counts held back (repeats, left-out records), if there are any.
    void flush_repeats();
    // Empty: each record's own time. Else the clock's readings, as times of the records from
    // `wall` on (see sv::log::set_clock).
    void set_clock(Clock clock, TimePoint wall);

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override;

private:
    // What one kind of message wrote in its current window.
    struct Rate {
        TimePoint start{};
        std::size_t written = 0;
        std::size_t left_out = 0;
        TimePoint last_left_out{};
    };
    // Logger, level, and the call site's file and line ("" and 0 for none), as a record names
    // them; KindOrder orders stored kinds and records alike.
    struct KindView {
        std::string_view logger;
        spdlog::level::level_enum level;
        std::string_view file;
        int line;
        bool operator<(const KindView &other) const;
    };
    struct Kind {
        std::string logger;
        spdlog::level::level_enum level;
        std::string file;
        int line;
        operator KindView() const { return {logger, level, file, line}; }
    };
    struct KindOrder {
        using is_transparent = void;
        bool operator()(const KindView &a, const KindView &b) const { return a < b; }
    };

    bool _wanted(spdlog::level::level_enum level) const;
    // Hands a record to every attached sink that takes its level; a sink that fails to write
    // does not keep the record from the others.
    void _deliver(const spdlog::details::log_msg &msg);
    // The window of the record's kind, made when there is none.
    Rate &_rate_of(std::string_view logger, spdlog::level::level_enum level,
                   const spdlog::source_loc &site, TimePoint now);
    void _write_repeats();
    // Writes the left-out counts of the windows that have passed by `now` (all with `all`), and
    // forgets those windows.
    void _write_left_out(TimePoint now, bool all);
    void _write_summary(TimePoint time, std::string_view logger, spdlog::level::level_enum level,
                        const std::string &text);

    bool _has_last = false;
    std::string _last_logger;
    spdlog::level::level_enum _last_level = spdlog::level::off;
    std::string _last_text;
    TimePoint _last_written{};
    TimePoint _last_repeat{};
    std::size_t _repeats = 0;
    Clock _clock;
    // A reading of _clock and the time of the records it stands for.
    SteadyTime _clock_origin{};
    TimePoint _wall_origin{};
    // One entry per kind that wrote lately; see kMaxKinds.
    std::map<Kind, Rate, KindOrder> _rates;
    std::size_t _windows_with_left_out = 0;
};

} // namespace internal

} // namespace sv::log

template <> struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    auto format(const QString &text, format_context &ctx) const -> decltype(ctx.out()) {
        const QByteArray bytes = text.toUtf8();
        return fmt::formatter<std::string_view>::format(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), ctx);
    }
};

template <> struct fmt::formatter<std::filesystem::path> : fmt::formatter<std::string_view> {
    auto format(const std::filesystem::path &path, format_context &ctx) const
        -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(path.native(), ctx);
    }
};
