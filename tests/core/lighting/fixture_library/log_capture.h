/*
 * Hangs a text stream on a named logger from construction to destruction, opening that logger to
 * debug records meanwhile, so a test can read what was logged. The destructor takes the sink off
 * and puts the old level back.
 */
#pragma once
// Collects the records of one named logger while it lives (message text only, one per line).

#include "core/logging.h"

#include <spdlog/sinks/ostream_sink.h>

#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

class LogCapture {
public:
    explicit LogCapture(const std::string &name)
        : _logger(sv::log::get(name)) {
        _sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(_stream);
        _sink->set_pattern("%l|%v");
        _sink->set_level(spdlog::level::debug);
        // Read before the next line overwrites it.
        _previous_level = _logger->level();
        _logger->set_level(spdlog::level::debug);
        _logger->sinks().push_back(_sink);
    }
    ~LogCapture() {
        auto &sinks = _logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
        _logger->set_level(_previous_level);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every record as "level|message" (first line of the message only).
    QStringList records() const {
        QStringList out;
        const QStringList lines = QString::fromStdString(_stream.str()).split('\n');
        // Later lines of a multi-line message have no level prefix and drop out here, as does the
        // empty piece after the last line break.
        for (const QString &line : lines)
            if (line.contains('|') && (line.startsWith("debug|") || line.startsWith("info|") ||
                                       line.startsWith("warning|") || line.startsWith("error|")))
                out << line;
        return out;
    }
    QString text() const { return QString::fromStdString(_stream.str()); }
    void clear() { _stream.str({}); }

private:
    sv::log::Logger _logger;
    std::ostringstream _stream;
    // Writes into _stream by reference, so it stays declared after it and is destroyed first.
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> _sink;
    spdlog::level::level_enum _previous_level;
};
