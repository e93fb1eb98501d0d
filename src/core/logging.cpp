#include "logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <QChar>
#include <QtGlobal>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sv::log {

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARNING";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    default:
        return "NOTSET";
    }
}

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(LineFormat format)
        : _format(format) {}

    void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) override {
        auto out = std::back_inserter(dest);
        if (_format == LineFormat::File) {
            const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
            std::tm local{};
            localtime_r(&secs, &local);
            char stamp[32];
            const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
            fmt::format_to(out, "{} {:<8} [{}] {}\n", std::string_view(stamp, n),
                           level_name(msg.level), msg.logger_name, msg.payload);
        } else {
            fmt::format_to(out, "{:<8} {}: {}\n", level_name(msg.level), msg.logger_name,
                           msg.payload);
        }
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(_format);
    }

private:
    LineFormat _format;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Logger> loggers;
    std::shared_ptr<internal::SessionSink> sinks = std::make_shared<internal::SessionSink>();
};

Registry &registry() {
    static Registry *instance = [] {
        auto *made = new Registry; // never destroyed: worker threads may log late
        // A count of repeats still held back when the process ends is written, not lost.
        std::atexit([] { registry().sinks->flush_repeats(); });
        return made;
    }();
    return *instance;
}

void qt_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    const char *category = context.category ? context.category : "default";
    const std::string name =
        std::string_view(category) == "default" ? std::string("qt") : std::string(category);
    const Logger logger = get(name);
    switch (type) {
    case QtDebugMsg:
        logger->debug("{}", text);
        break;
    case QtInfoMsg:
        logger->info("{}", text);
        break;
    case QtWarningMsg:
        logger->warn("{}", text);
        break;
    case QtCriticalMsg:
        logger->error("{}", text);
        break;
    case QtFatalMsg:
        logger->critical("{}", text);
        break;
    }
}

} // namespace

Logger get(std::string_view name) {
    Registry &reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(std::string(name));
    if (it != reg.loggers.end())
        return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), reg.sinks);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    reg.loggers.emplace(std::string(name), logger);
    return logger;
}

void detach_all_sinks() {
    registry().sinks->flush_repeats();
    registry().sinks->set_sinks({});
}

void attach_console(spdlog::level::level_enum level) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(LineFormat::Console));
    sink->set_level(level);
    registry().sinks->add_sink(sink);
}

void attach_file(const std::filesystem::path &path, spdlog::level::level_enum level) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
    sink->set_formatter(std::make_unique<LineFormatter>(LineFormat::File));
    sink->set_level(level);
    registry().sinks->add_sink(sink);
}

std::string capped(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return std::string(text);
    std::size_t keep = max_bytes;
    // Back to the start of the character that the cut would split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        --keep;
    return fmt::format("{}\u2026 [{} more bytes]", text.substr(0, keep), text.size() - keep);
}

namespace internal {

void SessionSink::flush_repeats() {
    std::lock_guard lock(mutex_);
    _write_repeats();
}

void SessionSink::sink_it_(const spdlog::details::log_msg &msg) {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string cut;
    std::string_view text = payload;
    if (payload.size() > kMaxRecordBytes) {
        cut = capped(payload);
        text = cut;
    }
    const std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
    const bool same =
        _has_last && msg.level == _last_level && text == _last_text && logger == _last_logger;
    if (same && msg.time >= _last_written && msg.time - _last_written < kRepeatWindow) {
        ++_repeats;
        _last_repeat = msg.time;
        return;
    }
    _write_repeats();
    spdlog::details::log_msg out = msg;
    out.payload = spdlog::string_view_t(text.data(), text.size());
    dist_sink::sink_it_(out);
    if (!same) {
        _has_last = true;
        _last_logger.assign(logger);
        _last_level = msg.level;
        _last_text.assign(text);
    }
    _last_written = msg.time;
}

void SessionSink::_write_repeats() {
    if (_repeats == 0)
        return;
    const std::string text = fmt::format("Last message repeated {} times", _repeats);
    _repeats = 0;
    spdlog::details::log_msg summary(
        _last_repeat, spdlog::source_loc{},
        spdlog::string_view_t(_last_logger.data(), _last_logger.size()), _last_level,
        spdlog::string_view_t(text.data(), text.size()));
    dist_sink::sink_it_(summary);
}

} // namespace internal

std::string describe_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error &e) {
        // "cannot remove session marker: Permission denied [<path>]", without the library's
        // own "filesystem error: " in front.
        std::string_view text = e.what();
        constexpr std::string_view library_prefix = "filesystem error: ";
        if (text.starts_with(library_prefix))
            text.remove_prefix(library_prefix.size());
        return std::string(text);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an unknown failure";
    }
}

void install_qt_message_handler() {
    qInstallMessageHandler(qt_message_handler);
}

namespace {

// Length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when the
// first byte does not start one.
std::size_t utf8_sequence(std::string_view text, char32_t &cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

bool printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
        return false;
    if (cp < 0x7F)
        return true;
    switch (QChar::category(cp)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Surrogate:
        return false;
    default:
        return true;
    }
}

} // namespace

std::string escaped(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; });
    if (plain)
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t length = utf8_sequence(text, cp);
        if (length == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        if (cp == '\\')
            out += "\\\\";
        else if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\t')
            out += "\\t";
        else if (printable(cp))
            out.append(text.substr(0, length));
        else if (cp < 0x100)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        else if (cp < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        text.remove_prefix(length);
    }
    return out;
}

std::string escaped(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    return escaped(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

} // namespace sv::log
