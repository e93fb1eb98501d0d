#pragma once
// The logging layer: one named spdlog logger per module, all writing through the session's
// shared sinks (the file and the console that setup_logging attaches). Loggers may be taken
// before set-up; their records reach whatever sinks are attached at the time of the call.
// Thread-safe: each sink writes one whole record under its own lock.

#include <spdlog/spdlog.h>

#include <QByteArray>
#include <QString>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace sv::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a module path ("remote.protocol", "core.update_manager"); created on first use.
Logger get(std::string_view name);

// Lines as the session writes them: file "2026-12-16 10:26:53 INFO     [name] message",
// console "WARNING  name: message". Level names are DEBUG/INFO/WARNING/ERROR/CRITICAL.
enum class LineFormat { File, Console };

// Sink management, used by the session set-up (log_config).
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
