#pragma once
// Records what one named logger writes while the capture lives, for tests that check a log
// entry is (or is not) written. Attach before any thread of the tested code starts logging.

#include "core/logging.h"

#include <spdlog/sinks/base_sink.h>

#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sv::test {

class LogCapture {
public:
    struct Entry {
        spdlog::level::level_enum level;
        std::string text;
    };

    explicit LogCapture(std::string_view logger_name)
        : _logger(sv::log::get(logger_name))
        , _sink(std::make_shared<Sink>()) {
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

    // Entries of the level whose first line starts with `prefix`.
    int count(spdlog::level::level_enum level, std::string_view prefix) const {
        int n = 0;
        for (const Entry &e : entries())
            if (e.level == level && std::string_view(e.text).starts_with(prefix))
                ++n;
        return n;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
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
            _entries.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Entry> _entries;
    };

    sv::log::Logger _logger;
    std::shared_ptr<Sink> _sink;
};

} // namespace sv::test
