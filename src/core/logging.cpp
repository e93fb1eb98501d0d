#include "logging.h"

#include "core/platform/unique_fd.h"
#include "result.h"
#include "utf8.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <QChar>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

namespace sv::log {

namespace {

// A C++ type's name as written in the source ("std::runtime_error"); the compiler's own form
// when it cannot be demangled.
std::string type_name(const std::type_info &type) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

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

// The size in words: "32 MiB", "64 KiB", "1000 bytes".
std::string size_text(std::uintmax_t bytes) {
    if (bytes > 0 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes > 0 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// A log file written one whole record per write(2), so a record is in the file (or known lost)
// before the log call returns. A write that fails throws Notice; the records lost until writing
// works again are counted, and the file then says how many. The file grows to at most its limit
// (counting what an earlier run of the same second left in it): the record that would pass it
// is replaced by a last line that says so, and later records are dropped, except CRITICAL ones
// (a crash report, written once as the process ends).
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Something to say on the other sinks, where it can still be seen; empty for nothing.
    struct Notice {
        std::string text;
    };

    FileSink(std::filesystem::path path, std::uintmax_t max_bytes)
        : _path(std::move(path))
        , _fd(::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600))
        , _max_bytes(max_bytes) {
        if (!_fd)
            throw std::filesystem::filesystem_error(
                "cannot open the log file", _path, std::error_code(errno, std::generic_category()));
        struct stat info {};
        if (::fstat(_fd.get(), &info) == 0 && info.st_size > 0)
            _size = static_cast<std::uintmax_t>(info.st_size);
        _full_text = "Log file " + escaped(_path.native()) + " reached its limit of " +
                     size_text(_max_bytes) +
                     ": later records of this session are not written to it, except crash records";
    }
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        const bool crash = msg.level >= spdlog::level::critical;
        if (_full && !crash)
            return;
        const bool was_full = _full;
        if (_lost > 0) {
            // The gap is told in the file before the next record that reaches it.
            const std::string text = fmt::format("{} records could not be written to this file: {}",
                                                 _lost, plain_reason(_error));
            if (!_write(_notice(msg, text), !crash))
                _fail();
            _lost = 0;
        }
        // A crash record is always written; another, unless the gap's line filled the file.
        if ((crash || !_full) && !_write(msg, !crash))
            _fail();
        if (_full && !was_full)
            throw Notice{_full_text};
    }
    void flush_() override {}

private:
    spdlog::details::log_msg _notice(const spdlog::details::log_msg &msg,
                                     const std::string &text) const {
        return spdlog::details::log_msg(msg.time, spdlog::source_loc{}, "root", spdlog::level::warn,
                                        spdlog::string_view_t(text.data(), text.size()));
    }
    // Writes the whole line; false, with _error set, when the system refuses. A `capped` line
    // that would leave no room for the last line below the limit writes that last line instead
    // and marks the file full.
    bool _write(const spdlog::details::log_msg &msg, bool capped) {
        spdlog::memory_buf_t line;
        if (_broken_line)
            line.push_back('\n'); // ends what a failed write left half written
        formatter_->format(msg, line);
        if (capped) {
            spdlog::memory_buf_t last;
            if (_broken_line)
                last.push_back('\n');
            formatter_->format(_notice(msg, _full_text), last);
            if (_size + line.size() + last.size() > _max_bytes) {
                line = std::move(last);
                _full = true;
            }
        }
        std::string_view rest(line.data(), line.size());
        while (!rest.empty()) {
            const ssize_t n = ::write(_fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                _error.assign(n < 0 ? errno : EIO, std::generic_category());
                _broken_line = rest.size() < line.size();
                return false;
            }
            _size += static_cast<std::uintmax_t>(n);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        _broken_line = false;
        return true;
    }
    [[noreturn]] void _fail() {
        const bool first = _lost == 0;
        ++_lost;
        if (!first)
            throw Notice{};
        throw Notice{"Could not write to the log file " + escaped(_path.native()) + ": " +
                     plain_reason(_error)};
    }

    std::filesystem::path _path;
    platform::UniqueFd _fd;
    std::uintmax_t _max_bytes;
    // What the file holds, as far as this process knows.
    std::uintmax_t _size = 0;
    bool _full = false;
    std::string _full_text;
    std::size_t _lost = 0;
    bool _broken_line = false;
    std::error_code _error;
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
    spdlog::level::level_enum level = spdlog::level::critical;
    switch (type) {
    case QtDebugMsg:
        level = spdlog::level::debug;
        break;
    case QtInfoMsg:
        level = spdlog::level::info;
        break;
    case QtWarningMsg:
        // A platform without a window manager (offscreen, minimal) cannot pass a window's
        // minimum size on; the window still keeps it, so nothing is wrong for the user.
        level = text == QLatin1String("This plugin does not support propagateSizeHints()")
                    ? spdlog::level::debug
                    : spdlog::level::warn;
        break;
    case QtCriticalMsg:
        level = spdlog::level::err;
        break;
    case QtFatalMsg:
        level = spdlog::level::critical;
        break;
    }
    // The place Qt names (a QML file and line, say) is the message's kind; without one, all of
    // the category's messages of a level are one kind.
    const spdlog::source_loc site = context.file != nullptr
                                        ? spdlog::source_loc(context.file, context.line, nullptr)
                                        : spdlog::source_loc();
    get(name)->log(site, level, "{}", text);
}

} // namespace

Logger get(std::string_view name) {
    Registry &reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(std::string(name));
    if (it != reg.loggers.end())
        return it->second;
    auto logger = std::make_shared<ModuleLogger>(std::string(name), reg.sinks);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    reg.loggers.emplace(std::string(name), logger);
    return logger;
}

void set_clock(Clock clock, spdlog::log_clock::time_point wall) {
    registry().sinks->set_clock(std::move(clock), wall);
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
    registry().sinks->add_sink(internal::make_file_sink(path, level));
}

std::string plain_reason(const std::error_code &error) {
    std::string text = system_error_text(error);
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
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

std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::filesystem::path &path,
                                                    spdlog::level::level_enum level,
                                                    std::uintmax_t max_bytes) {
    auto sink = std::make_shared<FileSink>(path, max_bytes);
    sink->set_formatter(std::make_unique<LineFormatter>(LineFormat::File));
    sink->set_level(level);
    return sink;
}

void SessionSink::flush_repeats() {
    std::lock_guard lock(mutex_);
    _write_repeats();
    _write_left_out({}, true);
}

void SessionSink::flush_() {
    for (auto &sink : sinks_) {
        try {
            sink->flush();
        } catch (...) {
            // A sink that cannot flush does not fail the log call.
        }
    }
}

void SessionSink::set_clock(Clock clock, TimePoint wall) {
    std::lock_guard lock(mutex_);
    _clock = std::move(clock);
    if (_clock) {
        _clock_origin = _clock();
        _wall_origin = wall;
    }
}

bool SessionSink::_wanted(spdlog::level::level_enum level) const {
    return std::any_of(sinks_.begin(), sinks_.end(),
                       [level](const auto &sink) { return sink->should_log(level); });
}

void SessionSink::_deliver(const spdlog::details::log_msg &msg) {
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
        const auto &sink = sinks_[i];
        if (!sink->should_log(msg.level))
            continue;
        try {
            sink->log(msg);
        } catch (const FileSink::Notice &said) {
            if (said.text.empty())
                continue;
            // Said where it can still be seen: on the other sinks.
            const std::string &text = said.text;
            const spdlog::details::log_msg notice(msg.time, spdlog::source_loc{}, "root",
                                                  spdlog::level::warn,
                                                  spdlog::string_view_t(text.data(), text.size()));
            for (std::size_t j = 0; j < sinks_.size(); ++j) {
                if (j == i || !sinks_[j]->should_log(notice.level))
                    continue;
                try {
                    sinks_[j]->log(notice);
                } catch (...) {
                }
            }
        } catch (...) {
            // A record that a sink cannot write does not fail the log call.
        }
    }
}

void SessionSink::sink_it_(const spdlog::details::log_msg &msg) {
    // A record that nothing writes is neither counted nor breaks a run of repeats.
    if (!_wanted(msg.level))
        return;
    // The clock's readings become record times here, where they meet the records' own.
    const TimePoint now = _clock ? _wall_origin + std::chrono::duration_cast<TimePoint::duration>(
                                                      _clock() - _clock_origin)
                                 : msg.time;
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string cut;
    std::string_view text = payload;
    if (payload.size() > kMaxRecordBytes) {
        cut = capped(payload);
        text = cut;
    }
    const std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
    if (_windows_with_left_out > 0)
        _write_left_out(now, false);
    const bool critical = msg.level >= spdlog::level::critical;
    const bool same = !critical && _has_last && msg.level == _last_level && text == _last_text &&
                      logger == _last_logger;
    if (same && now >= _last_written && now - _last_written < kRepeatWindow) {
        ++_repeats;
        _last_repeat = now;
        return;
    }
    if (!critical) {
        Rate &rate = _rate_of(logger, msg.level, msg.source, now);
        // A window has passed, or the clock went back by more than one (it was set back).
        if (now - rate.start >= kRateWindow || rate.start - now >= kRateWindow) {
            rate.start = now;
            rate.written = 0;
        }
        if (rate.written >= kMaxRecordsPerWindow) {
            if (rate.left_out++ == 0)
                ++_windows_with_left_out;
            rate.last_left_out = now;
            // A run of repeats is of the record just before; a left-out record ends it.
            _has_last = false;
            return;
        }
        ++rate.written;
    }
    _write_repeats();
    spdlog::details::log_msg out = msg;
    out.time = now;
    out.payload = spdlog::string_view_t(text.data(), text.size());
    _deliver(out);
    if (!same) {
        _has_last = true;
        _last_logger.assign(logger);
        _last_level = msg.level;
        _last_text.assign(text);
    }
    _last_written = now;
}

SessionSink::Rate &SessionSink::_rate_of(std::string_view logger, spdlog::level::level_enum level,
                                         const spdlog::source_loc &site, TimePoint now) {
    const std::string_view file = site.filename != nullptr ? site.filename : "";
    const auto found = _rates.find(KindView{logger, level, file, site.line});
    if (found != _rates.end())
        return found->second;
    const bool has_site = !file.empty() || site.line != 0;
    if (has_site && _rates.size() >= kMaxKinds) {
        _write_left_out(now, false);
        // Every kind followed is in its window still: this site counts with its logger and
        // level, so the map stays bounded however many sites a flood names.
        if (_rates.size() >= kMaxKinds)
            return _rate_of(logger, level, spdlog::source_loc(), now);
    }
    return _rates.try_emplace(Kind{std::string(logger), level, std::string(file), site.line})
        .first->second;
}

bool SessionSink::KindView::operator<(const KindView &other) const {
    if (const int order = logger.compare(other.logger); order != 0)
        return order < 0;
    if (level != other.level)
        return level < other.level;
    if (const int order = file.compare(other.file); order != 0)
        return order < 0;
    return line < other.line;
}

void SessionSink::_write_summary(TimePoint time, std::string_view logger,
                                 spdlog::level::level_enum level, const std::string &text) {
    const spdlog::details::log_msg summary(time, spdlog::source_loc{},
                                           spdlog::string_view_t(logger.data(), logger.size()),
                                           level, spdlog::string_view_t(text.data(), text.size()));
    _deliver(summary);
}

void SessionSink::_write_repeats() {
    if (_repeats == 0)
        return;
    const std::string text = fmt::format("Last message repeated {} times", _repeats);
    _repeats = 0;
    _write_summary(_last_repeat, _last_logger, _last_level, text);
}

void SessionSink::_write_left_out(TimePoint now, bool all) {
    for (auto it = _rates.begin(); it != _rates.end();) {
        Rate &rate = it->second;
        const bool passed =
            all || now - rate.start >= kRateWindow || rate.start - now >= kRateWindow;
        if (!passed) {
            ++it;
            continue;
        }
        if (rate.left_out > 0) {
            --_windows_with_left_out;
            // The count follows what was written of its window, so a pending repeat goes first.
            _write_repeats();
            _write_summary(
                rate.last_left_out, it->first.logger, it->first.level,
                fmt::format("{} more messages of this kind were left out", rate.left_out));
        }
        // A passed window is forgotten: the map holds only kinds that wrote lately.
        it = _rates.erase(it);
    }
}

} // namespace internal

CaughtFailure describe_failure(std::exception_ptr error) {
    if (!error)
        return {"unknown", "an unknown failure"};
    try {
        std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error &e) {
        // "cannot remove session marker: Permission denied [<path>]", without the library's
        // own "filesystem error: " in front.
        std::string_view text = e.what();
        constexpr std::string_view library_prefix = "filesystem error: ";
        if (text.starts_with(library_prefix))
            text.remove_prefix(library_prefix.size());
        return {type_name(typeid(e)), std::string(text)};
    } catch (const std::exception &e) {
        return {type_name(typeid(e)), e.what()};
    } catch (...) {
        return {"unknown", "an unknown failure"};
    }
}

void install_qt_message_handler() {
    qInstallMessageHandler(qt_message_handler);
}

namespace {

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
        const auto [cp, length] = utf8::sequence_at(text, 0);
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
