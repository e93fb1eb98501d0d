/*
 * Adds a private sink to a named logger for the object's lifetime and takes that same sink out
 * again at the end, so the logger's other sinks are left in place. Records reach the sink through
 * spdlog, are turned into text there, and are copied out by lines() under a lock.
 */
#pragma once
// Collects the records of one named logger while alive ("WARNING message" per line), so a test
// can check that a message was logged, and which.

#include "core/logging.h"

#include <spdlog/sinks/base_sink.h>

#include <QStringList>

#include <algorithm>
#include <memory>
#include <mutex>

namespace sv::test {

class LogCapture {
public:
    explicit LogCapture(std::string_view logger_name)
        : _logger(log::get(logger_name))
        , _sink(std::make_shared<Sink>()) {
        _logger->sinks().push_back(_sink);
    }
    ~LogCapture() {
        auto &sinks = _logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    }
    // A copy would share the sink, and its destructor would take the sink off the logger while the
    // first object still lives.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const {
        std::lock_guard lock(_sink->lines_mutex);
        return _sink->lines;
    }
    void clear() {
        std::lock_guard lock(_sink->lines_mutex);
        _sink->lines.clear();
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        QStringList lines;

    protected:
        void sink_it_(const spdlog::details::log_msg &msg) override {
            // Indexed by spdlog's level number, so the order must follow its enum; trace and debug
            // both read DEBUG.
            static const char *const names[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                                "ERROR", "CRITICAL", "OFF"};
            const QString line =
                QString::fromLatin1(names[msg.level]) + u' ' +
                QString::fromUtf8(msg.payload.data(), static_cast<qsizetype>(msg.payload.size()));
            std::lock_guard lock(lines_mutex);
            lines.append(line);
        }
        void flush_() override {}
    };

    log::Logger _logger;
    std::shared_ptr<Sink> _sink;
};

} // namespace sv::test
