// One reader used from several threads at once: the records are those of a single-threaded pass,
// and each block kind's failure warning is given exactly once, however the threads interleave.
// Parallel passes (worker threads assembling, one consumer reporting) give the items and the log
// records of a single-threaded pass, in the same order.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenbrook_core/parallel_spectra.hpp"
#include "fenbrook_core/types.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/items.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
using fenbrook_core::SpectrumRecord;
using tarnwick::BlockKind;
using tarnwick::Reader;
using tarnwick::log::Level;
using namespace tarnwick_fixture;

constexpr std::uint32_t kScans = 16;
constexpr std::size_t kProfileFailures = 4;   // scans 1, 5, 9, 13
constexpr std::size_t kCentroidFailures = 4;  // scans 3, 7, 11, 15

// Profile scans of a few thousand points, with every second odd scan a broken profile block and
// every other odd scan a broken centroid block.
void write_mixed_folder(const fs::path& dir) {
    FolderSpec spec;
    spec.stride = 220;
    DefaultMassCalSpec defaults;
    defaults.entries = typical_cal_entries();
    spec.default_mass_cal_xml = defaultmasscal_xml(defaults);
    for (std::uint32_t i = 0; i < kScans; ++i) {
        FolderScan s;
        s.scan.scan_id = 100 + i;
        s.scan.retention_time_min = 0.1 * i;
        s.scan.calibration_id = 2;
        if (i % 4 == 3) {
            ParamsSpec p;
            p.format_id = 3;
            p.point_count = 5;  // the block holds two peaks
            s.scan.first_block = p;
            s.centroid_block = peak_block_format3(std::vector<double>{100.5, 200.5}, std::vector<float>{1, 2});
        } else {
            const RealisticProfile profile = realistic_profile(4000, i + 1);
            ProfileBlock block = run_length_block(profile.x0, profile.dx, profile.intensities);
            s.scan.first_block = block.params();
            s.profile_block = std::move(block.bytes);
            if (i % 4 == 1) s.profile_block = Bytes(64, 0x33);
        }
        spec.scans.push_back(std::move(s));
    }
    write_folder(dir, spec);
}


std::size_t count(const std::vector<LogRecord>& logs, Level level, std::string_view block) {
    std::size_t n = 0;
    for (const auto& r : logs)
        if (r.level == level && r.message.starts_with(std::string("run.d: ") + std::string(block) + " block"))
            ++n;
    return n;
}

Reader open_ok(const fs::path& dir) {
    auto reader = Reader::open(dir);
    if (!reader) throw std::runtime_error(reader.error().display());
    return std::move(*reader);
}

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override {
        write_mixed_folder(dir_);
        reference_ = all_items(open_ok(dir_));
        ASSERT_EQ(reference_.size(), kScans);
        std::size_t failed = 0;
        for (const SpectrumItem& item : reference_) failed += item.record ? 0 : 1;
        ASSERT_EQ(failed, kProfileFailures + kCentroidFailures);
    }

    TempDir tmp_;
    fs::path dir_ = tmp_.path() / "run.d";
    std::vector<SpectrumItem> reference_;
};

TEST_F(Concurrency, TwoThreadsOverOneReaderSeeTheSameItemsAndOneWarningPerKind) {
    // Several rounds, each with a fresh reader, so the race for the first failure is run anew.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const Reader reader = open_ok(dir_);
        LogCapture capture(Level::Trace);
        std::vector<SpectrumItem> a, b;
        std::latch start(2);
        std::thread first([&] {
            start.arrive_and_wait();
            a = all_items(reader);
        });
        std::thread second([&] {
            start.arrive_and_wait();
            b = all_items(reader);
        });
        first.join();
        second.join();
        const auto logs = capture.take();

        EXPECT_EQ(a, reference_);
        EXPECT_EQ(b, reference_);
        EXPECT_EQ(reader.decode_failures(BlockKind::Profile), 2 * kProfileFailures);
        EXPECT_EQ(reader.decode_failures(BlockKind::Centroid), 2 * kCentroidFailures);
        EXPECT_EQ(count(logs, Level::Warn, "profile"), 1u);
        EXPECT_EQ(count(logs, Level::Debug, "profile"), 2 * kProfileFailures - 1);
        EXPECT_EQ(count(logs, Level::Warn, "centroid"), 1u);
        EXPECT_EQ(count(logs, Level::Debug, "centroid"), 2 * kCentroidFailures - 1);
        EXPECT_EQ(logs.size(), 2 * (kProfileFailures + kCentroidFailures));
    }
}

TEST_F(Concurrency, ReadersOnTheirOwnThreadsCountAndWarnApart) {
    // Each thread opens its own reader, as the streaming producer does; each warns once per kind.
    LogCapture capture(Level::Warn);
    std::vector<SpectrumItem> a, b;
    std::size_t failures_a = 0, failures_b = 0;
    std::thread first([&] {
        const Reader reader = open_ok(dir_);
        a = all_items(reader);
        failures_a = reader.decode_failures(BlockKind::Profile);
    });
    // A reader opened here and handed whole to another thread.
    std::thread second([&, reader = open_ok(dir_)]() mutable {
        b = all_items(reader);
        failures_b = reader.decode_failures(BlockKind::Profile);
    });
    first.join();
    second.join();
    EXPECT_EQ(a, reference_);
    EXPECT_EQ(b, reference_);
    EXPECT_EQ(failures_a, kProfileFailures);
    EXPECT_EQ(failures_b, kProfileFailures);
    const auto logs = capture.take();
    EXPECT_EQ(count(logs, Level::Warn, "profile"), 2u);
    EXPECT_EQ(count(logs, Level::Warn, "centroid"), 2u);
    EXPECT_EQ(logs.size(), 4u);
}

TEST_F(Concurrency, ParallelPassesGiveTheItemsAndLogRecordsOfOneThread) {
    Logs expected_logs;
    {
        const Reader reader = open_ok(dir_);
        LogCapture capture(Level::Trace);
        EXPECT_EQ(all_items(reader), reference_);
        expected_logs = capture.take();
    }
    ASSERT_EQ(expected_logs.size(), kProfileFailures + kCentroidFailures);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        const Reader reader = open_ok(dir_);
        LogCapture capture(Level::Trace);
        const tarnwick::ReaderPass pass(reader);
        fenbrook_core::ParallelSpectra spectra(pass, threads);
        EXPECT_EQ(spectra.remaining(), kScans);
        EXPECT_EQ(items_of(spectra), reference_);
        EXPECT_EQ(spectra.remaining(), 0u);
        EXPECT_EQ(capture.take(), expected_logs);
        EXPECT_EQ(reader.decode_failures(BlockKind::Profile), kProfileFailures);
    }
}

TEST_F(Concurrency, APassOverChosenPositionsKeepsTheirOrder) {
    const std::vector<std::size_t> positions{15, 0, 3, 3, 9, 1};
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const Reader reader = open_ok(dir_);
        LogCapture capture(Level::Warn);
        const tarnwick::ReaderPass pass(reader);
        fenbrook_core::ParallelSpectra spectra(pass, positions, threads);
        const auto items = items_of(spectra);
        ASSERT_EQ(items.size(), positions.size());
        for (std::size_t k = 0; k < positions.size(); ++k) EXPECT_EQ(items[k], reference_[positions[k]]) << k;
        // The first failure reported is the first in the order asked for: scan 15's centroid block.
        const auto logs = capture.take();
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_TRUE(logs[0].message.starts_with("run.d: centroid block for scanId=115 ")) << logs[0].message;
        EXPECT_TRUE(logs[1].message.starts_with("run.d: profile block for scanId=109 ")) << logs[1].message;
    }
}

}  // namespace
