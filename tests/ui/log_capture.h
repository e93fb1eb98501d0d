/*
 * Hangs one shared sink on every named logger, turns each message into a line there, and gives
 * tests copies of the list. Logging threads and the reading test meet only at the sink's line
 * mutex. Create and destroy the capture while no other thread uses those loggers, because their
 * sink lists are changed without a lock.
 */
#pragma once
// Records the lines of chosen loggers while it lives, as "LEVEL logger: message".

#include "core/logging.h"

#include <spdlog/sinks/base_sink.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sv::test {

class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> names)
        : _sink(std::make_shared<Sink>()) {
        for (const std::string &name : names) {
            // Logger levels are left alone, so messages below a logger's level are not recorded.
            sv::log::Logger logger = sv::log::get(name);
            logger->sinks().push_back(_sink);
            _loggers.push_back(std::move(logger));
        }
    }
    ~LogCapture() {
        for (const sv::log::Logger &logger : _loggers) {
            auto &sinks = logger->sinks();
            // Removes only this capture's sink, by pointer; the logger's other sinks stay.
            std::erase(sinks, _sink);
        }
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const {
        std::lock_guard lock(_sink->lines_mutex);
        return _sink->lines;
    }
    // Lines that start with the given level name ("WARNING", "DEBUG", ...).
    QStringList lines(const QString &level) const {
        QStringList out;
        // The added space makes the level match whole: "WARN" does not find "WARNING" lines.
        for (const QString &line : lines())
            if (line.startsWith(level + QLatin1Char(' ')))
                out << line;
        return out;
    }
    void clear() {
        std::lock_guard lock(_sink->lines_mutex);
        _sink->lines.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // The base class's mutex covers logging calls but not lines() and clear(), hence a second
        // one.
        mutable std::mutex lines_mutex;
        QStringList lines;

    protected:
        void sink_it_(const spdlog::details::log_msg &msg) override {
            // Indexed by spdlog's level number, so the order must follow its enum: trace (0)
            // shares "DEBUG", and warn (3) gives "WARNING".
            static const char *const names[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                                "ERROR", "CRITICAL", "OFF"};
            const std::string line = std::string(names[msg.level]) + " " +
                                     std::string(msg.logger_name.data(), msg.logger_name.size()) +
                                     ": " + std::string(msg.payload.data(), msg.payload.size());
            std::lock_guard lock(lines_mutex);
            lines << QString::fromStdString(line);
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> _sink;
    std::vector<sv::log::Logger> _loggers;
};

} // namespace sv::test
