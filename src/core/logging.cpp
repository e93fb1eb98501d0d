#include "logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <QtGlobal>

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
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
};

Registry &registry() {
    static Registry *instance = new Registry; // never destroyed: worker threads may log late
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

} // namespace sv::log
