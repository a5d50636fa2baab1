// Captures the records of the logging facade for one test.
//
// LogCapture installs a sink and raises the threshold to the given level; its destructor sets
// the threshold back to Off and removes the sink, the state the library starts in. The sink may
// be called from several threads at once. One capture at a time per process.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/log.hpp"

namespace tarnwick_fixture {

struct LogRecord {
    tarnwick::log::Level level;
    std::string target;
    std::string message;

    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

inline std::string_view level_text(tarnwick::log::Level level) {
    switch (level) {
        case tarnwick::log::Level::Off: return "off";
        case tarnwick::log::Level::Error: return "error";
        case tarnwick::log::Level::Warn: return "warn";
        case tarnwick::log::Level::Info: return "info";
        case tarnwick::log::Level::Debug: return "debug";
        case tarnwick::log::Level::Trace: return "trace";
    }
    return "?";
}

using Logs = std::vector<LogRecord>;

// Records of the reader's own target, as tests expect them.
inline LogRecord reader_record(tarnwick::log::Level level, std::string message) {
    return {level, "tarnwick::reader", std::move(message)};
}
inline LogRecord warn(std::string message) { return reader_record(tarnwick::log::Level::Warn, std::move(message)); }
inline LogRecord info(std::string message) { return reader_record(tarnwick::log::Level::Info, std::move(message)); }
inline LogRecord debug(std::string message) { return reader_record(tarnwick::log::Level::Debug, std::move(message)); }

// Readable failure output in GoogleTest.
inline void PrintTo(const LogRecord& r, std::ostream* os) {
    *os << "{" << level_text(r.level) << ", " << r.target << ", \"" << r.message << "\"}";
}

class LogCapture {
public:
    explicit LogCapture(tarnwick::log::Level level = tarnwick::log::Level::Trace)
        : state_(std::make_shared<State>()) {
        // The sink holds the state by shared pointer: a writer that copied the sink just before
        // the capture ends still appends to live memory.
        tarnwick::log::set_sink([state = state_](const tarnwick::log::Record& r) {
            std::lock_guard lock(state->mutex);
            state->records.push_back(
                LogRecord{r.level, std::string(r.target), std::string(r.message)});
        });
        tarnwick::log::set_max_level(level);
    }
    ~LogCapture() {
        tarnwick::log::set_max_level(tarnwick::log::Level::Off);
        tarnwick::log::set_sink({});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A copy of everything captured so far, in the order written.
    std::vector<LogRecord> records() const {
        std::lock_guard lock(state_->mutex);
        return state_->records;
    }
    // Everything captured so far; the capture starts afresh.
    std::vector<LogRecord> take() {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->records, {});
    }
    void clear() { take(); }

private:
    struct State {
        std::mutex mutex;
        std::vector<LogRecord> records;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick_fixture
