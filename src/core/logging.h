#pragma once
// The logging layer: one named spdlog logger per module, all writing through the session's
// shared sinks (the file and the console that setup_logging attaches). Loggers may be taken
// before set-up; their records reach whatever sinks are attached at the time of the call.
// Thread-safe: each sink writes one whole record under its own lock.

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sv::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a module path ("remote.protocol", "core.update_manager"); created on first use.
Logger get(std::string_view name);

// Lines as the session writes them: file "2026-12-16 10:26:53 INFO     [name] message",
// console "WARNING  name: message". Level names are DEBUG/INFO/WARNING/ERROR/CRITICAL.
enum class LineFormat { File, Console };

// The longest text of one record that the sinks write; the rest is cut (see capped()).
inline constexpr std::size_t kMaxRecordBytes = 4096;
// The longest part of a peer's value (a name, a version text) that a log line quotes.
inline constexpr std::size_t kMaxQuotedBytes = 200;

// `text` when it has at most `max_bytes` bytes; otherwise its first `max_bytes` bytes (fewer
// where that would split a UTF-8 character) followed by "… [N more bytes]", N telling
// how many bytes were left out.
std::string capped(std::string_view text, std::size_t max_bytes = kMaxRecordBytes);

// Sink management, used by the session set-up (log_config). Detaching first writes any count
// of repeats still held back.
void detach_all_sinks();
void attach_console(spdlog::level::level_enum level);
// Opens (appends to) a UTF-8 log file and attaches it; throws std::filesystem_error /
// spdlog::spdlog_ex when the file cannot be opened.
void attach_file(const std::filesystem::path &path, spdlog::level::level_enum level);

// A failure in plain words for a log line: the exception's message (for a file-system error:
// what was done, the system's reason and the path, without the library's own prefix).
std::string describe_failure(std::exception_ptr error);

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

// The sink every logger writes to: it cuts each record to kMaxRecordBytes and hands it to the
// attached sinks (file, console), except that a record equal to the last one written (same
// logger, level and text) less than kRepeatWindow after it is only counted. The count goes out
// as "Last message repeated N times", with the logger and level of the repeated record, just
// before the next record that is written, when the sinks are detached, or as the process ends.
// A record that keeps coming is thus written once per window. Thread-safe: one lock around the
// whole decision.
class SessionSink final : public spdlog::sinks::dist_sink<std::mutex> {
public:
    static constexpr std::chrono::milliseconds kRepeatWindow{1000};

    // Writes the count of repeats held back, if there is one.
    void flush_repeats();

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;

private:
    void _write_repeats();

    bool _has_last = false;
    std::string _last_logger;
    spdlog::level::level_enum _last_level = spdlog::level::off;
    std::string _last_text;
    spdlog::log_clock::time_point _last_written{};
    spdlog::log_clock::time_point _last_repeat{};
    std::size_t _repeats = 0;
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
