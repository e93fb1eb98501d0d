/*
 * Keeps a logger's latest formatted records in a ring buffer added as an extra sink, and removes
 * that sink on destruction. The logger's level stays as it is, so records below it do not show up.
 */
#pragma once
// Collects what one named logger writes while it lives, as "level|message" lines.

#include "core/logging.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <QStringList>

#include <algorithm>
#include <memory>

namespace sv::test {

class LogLines {
public:
    explicit LogLines(std::string_view logger_name)
        : _logger(sv::log::get(logger_name))
        , _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        _sink->set_pattern("%l|%v");
        _logger->sinks().push_back(_sink);
    }
    ~LogLines() {
        auto &sinks = _logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    QStringList lines() const {
        QStringList out;
        // Oldest first; past 256 records the earliest are gone. Trimming takes off the line end.
        for (const std::string &line : _sink->last_formatted())
            out << QString::fromStdString(line).trimmed();
        return out;
    }

private:
    sv::log::Logger _logger;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
};

} // namespace sv::test
