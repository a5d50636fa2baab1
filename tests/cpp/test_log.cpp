// The logging facade: threshold, lazy messages, sink delivery and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/log.hpp"

namespace {

namespace log = tarnwick::log;
using log::Level;

struct Captured {
    Level level;
    std::string target;
    std::string message;
};

// Installs a capturing sink; leaves the facade as the library expects it (no sink, Off).
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_sink([this](const log::Record& r) {
            std::lock_guard lock(mutex_);
            records_.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
    }
    void TearDown() override {
        log::set_sink({});
        log::set_max_level(Level::Off);
        for (auto target : log::kTargets) log::set_target_max_level(target, Level::Trace);
    }
    std::vector<Captured> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

    std::mutex mutex_;
    std::vector<Captured> records_;
};

// Must run first: nothing in the process has touched the threshold yet.
TEST(LogDefaults, ThresholdStartsOff) {
    EXPECT_EQ(log::max_level(), Level::Off);
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        EXPECT_FALSE(log::enabled(level));
}

TEST_F(Log, DisabledRecordsAreNeitherFormattedNorWritten) {
    int formatted = 0;
    auto message = [&formatted] {
        ++formatted;
        return std::string("expensive");
    };
    TARNWICK_LOG(Level::Warn, log::kReaderTarget, message());  // threshold Off
    log::set_max_level(Level::Warn);
    TARNWICK_LOG(Level::Info, log::kReaderTarget, message());
    TARNWICK_LOG(Level::Debug, log::kReaderTarget, message());
    TARNWICK_LOG(Level::Off, log::kReaderTarget, message());  // Off is never a record level
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(records().empty());

    TARNWICK_LOG(Level::Warn, log::kReaderTarget, message());
    TARNWICK_LOG(Level::Error, log::kReaderTarget, message());
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(Log, SinkReceivesLevelTargetAndMessage) {
    log::set_max_level(Level::Trace);
    TARNWICK_LOG(Level::Warn, log::kReaderTarget, std::string("magenta.D: scan 3 has no calibration"));
    TARNWICK_LOG(Level::Trace, log::kMetadataTarget, std::string("/x/Devices.xml: read"));
    const auto got = records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, Level::Warn);
    EXPECT_EQ(got[0].target, "tarnwick::reader");
    EXPECT_EQ(got[0].message, "magenta.D: scan 3 has no calibration");
    EXPECT_EQ(got[1].level, Level::Trace);
    EXPECT_EQ(got[1].target, "tarnwick::raw::metadata");
    EXPECT_EQ(got[1].message, "/x/Devices.xml: read");

    // Without a sink, enabled records go nowhere and nothing breaks.
    log::set_sink({});
    TARNWICK_LOG(Level::Warn, log::kReaderTarget, std::string("dropped"));
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(Log, ATargetsCeilingKeepsItsRecordsFromBeingFormatted) {
    int formatted = 0;
    auto message = [&formatted](std::string text) {
        ++formatted;
        return text;
    };
    log::set_max_level(Level::Debug);
    log::set_target_max_level(log::kReaderTarget, Level::Warn);
    log::set_target_max_level("elsewhere", Level::Off);  // not a target of the library: ignored
    EXPECT_EQ(log::target_max_level(log::kReaderTarget), Level::Warn);
    EXPECT_EQ(log::target_max_level(log::kMetadataTarget), Level::Trace);
    EXPECT_EQ(log::target_max_level("elsewhere"), Level::Trace);

    TARNWICK_LOG(Level::Info, log::kReaderTarget, message("reader info"));
    TARNWICK_LOG(Level::Warn, log::kReaderTarget, message("reader warn"));
    TARNWICK_LOG(Level::Debug, log::kMetadataTarget, message("metadata debug"));
    TARNWICK_LOG(Level::Trace, log::kMetadataTarget, message("metadata trace"));  // above the threshold
    TARNWICK_LOG(Level::Debug, "elsewhere", message("other debug"));
    EXPECT_EQ(formatted, 3);
    std::vector<std::string> got;
    for (const auto& r : records()) got.push_back(r.message);
    EXPECT_EQ(got, (std::vector<std::string>{"reader warn", "metadata debug", "other debug"}));
}

TEST_F(Log, AThreadSinkTakesThatThreadsRecordsOnlyAndScopesNest) {
    log::set_max_level(Level::Info);
    std::vector<std::string> outer, inner;
    auto write = [](const char* text) { TARNWICK_LOG(Level::Info, log::kReaderTarget, std::string(text)); };
    {
        log::ThreadSink outer_sink([&outer](const log::Record& r) { outer.emplace_back(r.message); });
        write("a");
        std::thread([&] { write("other thread"); }).join();
        {
            log::ThreadSink inner_sink([&inner](const log::Record& r) { inner.emplace_back(r.message); });
            write("b");
            {
                log::ThreadSink nowhere{log::Sink()};
                write("dropped");
            }
            write("c");
        }
        write("d");
        TARNWICK_LOG(Level::Debug, log::kReaderTarget, std::string("below the threshold"));
    }
    write("e");
    EXPECT_EQ(outer, (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(inner, (std::vector<std::string>{"b", "c"}));
    std::vector<std::string> process_wide;
    for (const auto& r : records()) process_wide.push_back(r.message);
    EXPECT_EQ(process_wide, (std::vector<std::string>{"other thread", "e"}));
}

// Two threads write while one of them also replaces the sink; every record reaches exactly
// one sink whole.
TEST_F(Log, TwoThreadsWritingAndReplacingTheSink) {
    log::set_max_level(Level::Debug);
    constexpr int kPerThread = 2000;
    std::atomic<int> second_sink{0};
    auto writer = [](std::string_view target, int n) {
        for (int i = 0; i < n; ++i)
            TARNWICK_LOG(Level::Debug, target, std::string(target) + " " + std::to_string(i));
    };
    std::thread a(writer, log::kReaderTarget, kPerThread);
    std::thread b([&] {
        writer(log::kMetadataTarget, kPerThread / 2);
        log::set_sink([&second_sink](const log::Record& r) {
            if (r.message.substr(0, r.target.size()) == r.target) second_sink.fetch_add(1);
        });
        writer(log::kMetadataTarget, kPerThread / 2);
    });
    a.join();
    b.join();
    const auto first = records();
    EXPECT_EQ(static_cast<int>(first.size()) + second_sink.load(), 2 * kPerThread);
    int last_reader = -1;
    for (const auto& r : first) {
        ASSERT_EQ(r.message.rfind(r.target + " ", 0), 0u) << r.message;
        if (r.target == log::kReaderTarget) {
            const int i = std::stoi(r.message.substr(r.target.size() + 1));
            EXPECT_EQ(i, last_reader + 1);  // one thread's records arrive in order
            last_reader = i;
        }
    }
}

}  // namespace
