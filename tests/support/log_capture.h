#pragma once
// Records what one named logger writes while the capture lives, for tests that check a log
// entry is (or is not) written. Attach before any thread of the tested code starts logging.
// The records can be read as entries, counted by level and text, or read as strings in two
// forms: records() "level|first line" and lines() "LEVEL logger: message".

#include "core/logging.h"

#include <spdlog/sinks/base_sink.h>

#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sv::test {

// A sink that keeps every record that reaches it; LogCapture attaches one to a logger, and a
// test of a sink that fans records out can attach one directly.
class RecordSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Entry {
        spdlog::level::level_enum level;
        std::string logger;
        std::string text;
    };

    std::vector<Entry> entries() {
        std::lock_guard lock(this->mutex_);
        return _entries;
    }
    void clear() {
        std::lock_guard lock(this->mutex_);
        _entries.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        _entries.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Entry> _entries;
};

class LogCapture {
public:
    using Entry = RecordSink::Entry;

    explicit LogCapture(std::string_view logger_name)
        : _logger(sv::log::get(logger_name))
        , _sink(std::make_shared<RecordSink>()) {
        _logger->sinks().push_back(_sink);
    }
    ~LogCapture() {
        auto &sinks = _logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Entry> entries() const { return _sink->entries(); }
    void clear() { _sink->clear(); }

    // Entries of the level whose text starts with `prefix`.
    int count(spdlog::level::level_enum level, std::string_view prefix) const {
        int n = 0;
        for (const Entry &e : entries())
            if (e.level == level && std::string_view(e.text).starts_with(prefix))
                ++n;
        return n;
    }

    // One string per entry: "warning|Failed to read x" (spdlog's level name, then the first
    // line of the text; further lines are in text()).
    QStringList records() const {
        QStringList out;
        for (const Entry &e : entries())
            out << record(e).section(QLatin1Char('\n'), 0, 0);
        return out;
    }
    // Every entry whole, as in records(), one after another with a line feed between them.
    QString text() const {
        QStringList out;
        for (const Entry &e : entries())
            out << record(e);
        return out.join(QLatin1Char('\n'));
    }

    // One string per entry as the console writes it: "WARNING ui.engine: message".
    QStringList lines() const {
        QStringList out;
        for (const Entry &e : entries())
            out << QStringLiteral("%1 %2: %3")
                       .arg(QLatin1String(level_name(e.level)), QString::fromStdString(e.logger),
                            QString::fromStdString(e.text));
        return out;
    }
    // The lines() of one level ("WARNING", "DEBUG", ...).
    QStringList lines(const QString &level) const {
        QStringList out;
        for (const QString &line : lines())
            if (line.startsWith(level + QLatin1Char(' ')))
                out << line;
        return out;
    }

private:
    static const char *level_name(spdlog::level::level_enum level) {
        static const char *const names[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                            "ERROR", "CRITICAL", "OFF"};
        return names[level];
    }
    static QString record(const Entry &e) {
        const auto name = spdlog::level::to_string_view(e.level);
        return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
               QLatin1Char('|') + QString::fromStdString(e.text);
    }

    sv::log::Logger _logger;
    std::shared_ptr<RecordSink> _sink;
};

} // namespace sv::test
