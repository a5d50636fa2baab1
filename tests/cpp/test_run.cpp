// The lazy run: held data files and their reads, random access equal to a full pass, the scan
// table and selections from the scan index, and ion chromatograms against a plain computation.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "tarnwick/raw/block_file.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/run/run.hpp"
#include "tarnwick/run/xic.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/items.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::Run;
using tarnwick::raw::BlockFile;
using namespace tarnwick_fixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string shown(const tarnwick::Result<std::vector<std::uint8_t>>& r) {
    return r ? std::string(r->begin(), r->end()) : "error: " + r.error().display();
}

// ---- Held data files -------------------------------------------------------------------------

TEST(BlockFile, ReadsWhatReadBytesReadsAndFollowsTheFileAsItShrinks) {
    TempDir tmp("tarnwick-block-file");
    const fs::path path = tmp.path() / "MSProfile.bin";
    write_file(path, std::string_view("0123456789"));
    BlockFile file(path);
    const std::pair<std::uint64_t, std::uint64_t> requests[] = {
        {0, 10}, {3, 4}, {10, 0}, {12, 0}, {9, 2}, {12, 1}, {0, 0}, {~0ull, 1}, {1, ~0ull},
    };
    for (const auto& [offset, count] : requests) {
        SCOPED_TRACE(testing::Message() << offset << "+" << count);
        EXPECT_EQ(shown(file.read(offset, count)), shown(tarnwick::raw::read_bytes(path, offset, count)));
    }
    // A copy in progress, or a share that lost data: the file shrinks after it was opened.
    fs::resize_file(path, 4);
    EXPECT_EQ(shown(file.read(0, 4)), "0123");
    EXPECT_EQ(shown(file.read(2, 4)),
              "error: parse error: read_bytes: requested 4 bytes at offset 2 but " + path.native() +
                  " has only 2 bytes remaining");
}

TEST(BlockFile, AMissingFileFailsEveryReadAndAClosedOneToo) {
    TempDir tmp("tarnwick-block-file");
    const fs::path missing = tmp.path() / "MSPeak.bin";
    BlockFile absent(missing);
    EXPECT_EQ(shown(absent.read(0, 1)), shown(tarnwick::raw::read_bytes(missing, 0, 1)));
    EXPECT_EQ(shown(absent.read(0, 0)), shown(tarnwick::raw::read_bytes(missing, 0, 0)));

    const fs::path present = tmp.path() / "MSProfile.bin";
    write_file(present, std::string_view("abc"));
    BlockFile file(present);
    file.close();
    file.close();
    EXPECT_EQ(shown(file.read(0, 1)), "error: I/O error: " + std::generic_category().message(EBADF));
}

TEST(BlockFile, OutOfDescriptorsWhenOpenedItOpensTheFileForEachRead) {
    TempDir tmp("tarnwick-block-file");
    const fs::path path = tmp.path() / "MSProfile.bin";
    write_file(path, std::string_view("abc"));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    struct rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // the next descriptor is one too many
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    BlockFile file(path);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(shown(file.read(1, 2)), "bc");
}

TEST(BlockFile, ReadsOnManyThreadsMeetACloseWithoutHarm) {
    TempDir tmp("tarnwick-block-file");
    const fs::path path = tmp.path() / "MSProfile.bin";
    std::string text(4096, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    write_file(path, std::string_view(text));
    BlockFile file(path);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < 2000; ++i) {
                const std::uint64_t offset = (i * 37 + static_cast<std::uint64_t>(t)) % 4000;
                auto bytes = file.read(offset, 64);
                // Either the right bytes, or (once closed) the closed file's error: nothing else.
                if (bytes ? std::string(bytes->begin(), bytes->end()) != text.substr(offset, 64)
                          : bytes.error().io_code() != EBADF)
                    wrong = true;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    file.close();
    for (auto& r : readers) r.join();
    EXPECT_FALSE(wrong.load());
}

// ---- The run ---------------------------------------------------------------------------------

std::unique_ptr<Run> open_run(const fs::path& dir, unsigned threads = 2) {
    auto run = Run::open(dir, threads);
    if (!run) throw std::runtime_error(run.error().display());
    return std::move(*run);
}

class RunOverFolder : public ::testing::Test {
protected:
    void SetUp() override {
        RealisticOptions options;
        options.scans = 9;
        options.points = 3000;
        write_realistic_folder(dir_, options);
        auto reader = tarnwick::Reader::open(dir_);
        ASSERT_TRUE(reader);
        reference_ = all_items(*reader);
    }

    TempDir tmp_{"tarnwick-run"};
    fs::path dir_ = tmp_.path() / "run.d";
    std::vector<SpectrumItem> reference_;
};

TEST_F(RunOverFolder, AnyPositionInAnyOrderIsThePassesSpectrum) {
    const auto run = open_run(dir_);
    ASSERT_EQ(run->size(), reference_.size());
    for (const std::size_t i : {8u, 0u, 4u, 4u, 1u})
        EXPECT_EQ(item_of(run->pass().report(run->pass().assemble(i))), reference_[i]) << i;
}

TEST_F(RunOverFolder, TheScanTableSaysWhatTheSpectraCarry) {
    const auto run = open_run(dir_);
    const tarnwick::ScanTable table = run->scan_table();
    ASSERT_EQ(table.index.size(), reference_.size());
    for (std::size_t i = 0; i < reference_.size(); ++i) {
        SCOPED_TRACE(i);
        const fenbrook_core::SpectrumRecord& s = *reference_[i].record;
        EXPECT_EQ(table.index[i], static_cast<std::int64_t>(i));
        EXPECT_EQ(table.scan_number[i], s.scan_number);
        EXPECT_EQ(table.retention_time_sec[i], s.retention_time_sec);
        EXPECT_EQ(table.ms_level[i], s.ms_level);
        EXPECT_EQ(table.scan_mode[i], *s.scan_mode);
        EXPECT_EQ(table.polarity[i], tarnwick::ScanTable::Polarity::Positive);
        EXPECT_EQ(table.point_count[i], s.mz.size());
        EXPECT_EQ(table.reported_total_ion_current[i], *s.reported_total_ion_current);
        EXPECT_EQ(table.reported_base_peak_mz[i], *s.reported_base_peak_mz);
        EXPECT_TRUE(std::isnan(table.precursor_mz[i]));
    }
}

TEST_F(RunOverFolder, SelectionsTakeEveryConditionGiven) {
    const auto run = open_run(dir_);
    const tarnwick::ScanTable table = run->scan_table();
    const double rt2 = table.retention_time_sec[2], rt5 = table.retention_time_sec[5];
    using Positions = std::vector<std::size_t>;
    struct Case {
        const char* name;
        tarnwick::Selection selection;
        Positions expected;
    };
    const Case cases[] = {
        {"everything", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"MS1", {1u, std::nullopt, std::nullopt}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"MS2", {2u, std::nullopt, std::nullopt}, {}},
        {"closed retention-time interval", {std::nullopt, std::pair{rt2, rt5}, std::nullopt}, {2, 3, 4, 5}},
        {"empty interval", {std::nullopt, std::pair{rt5, rt2}, std::nullopt}, {}},
        {"NaN bound", {std::nullopt, std::pair{kNaN, rt5}, std::nullopt}, {}},
        {"positions sorted, repeats dropped", {std::nullopt, std::nullopt, Positions{7, 1, 7, 3}}, {1, 3, 7}},
        {"positions and interval", {1u, std::pair{rt2, rt5}, Positions{7, 1, 3, 4}}, {3, 4}},
    };
    for (const Case& c : cases) EXPECT_EQ(run->select(c.selection), c.expected) << c.name;
}

TEST_F(RunOverFolder, IonChromatogramsEqualPlainSumsOverTheSpectra) {
    const std::vector<double> targets{600.0, 612.3456, 1000.0, 50.0};
    for (const bool is_ppm : {true, false}) {
        const double width = is_ppm ? 20.0 : 0.05;
        auto windows = tarnwick::xic::around_targets(targets, width, is_ppm);
        ASSERT_TRUE(windows);
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << is_ppm << " " << threads);
            const auto run = open_run(dir_, threads);
            const std::vector<std::size_t> positions{0, 2, 3, 8};
            auto xic = run->xic(*windows, positions);
            ASSERT_TRUE(xic);
            ASSERT_EQ(xic->times.size(), positions.size());
            for (std::size_t k = 0; k < positions.size(); ++k) {
                const fenbrook_core::SpectrumRecord& s = *reference_[positions[k]].record;
                EXPECT_EQ(xic->times[k], s.retention_time_sec);
                for (std::size_t t = 0; t < targets.size(); ++t) {
                    const double d = is_ppm ? targets[t] * width / 1e6 : width;
                    double sum = 0.0;
                    for (std::size_t i = 0; i < s.mz.size(); ++i)
                        if (s.mz[i] >= targets[t] - d && s.mz[i] <= targets[t] + d) sum += s.intensity[i];
                    EXPECT_EQ(xic->sums[t * positions.size() + k], sum) << t << " " << k;
                }
            }
        }
    }
}

TEST_F(RunOverFolder, ADataFileCutAfterOpeningFailsOnlyTheSpectraPastItsEnd) {
    const auto run = open_run(dir_);
    const fs::path profile = dir_ / "AcqData" / "MSProfile.bin";
    const auto size = fs::file_size(profile);
    fs::resize_file(profile, size / 2);
    LogCapture capture(tarnwick::log::Level::Warn);
    EXPECT_EQ(item_of(run->pass().report(run->pass().assemble(0))), reference_[0]);
    const auto last = item_of(run->pass().report(run->pass().assemble(8)));
    const std::string expected_prefix = "vendor parser error: scanId=" + std::to_string(reference_[8].record->scan_number) +
                                        ": profile block: parse error: read_bytes: requested ";
    EXPECT_TRUE(last.error.starts_with(expected_prefix)) << last.error;
    EXPECT_NE(last.error.find(profile.native() + " has only "), std::string::npos) << last.error;
    EXPECT_EQ(capture.take().size(), 1u);
}

TEST_F(RunOverFolder, TheFirstFailingScanInOrderEndsAnIonChromatogram) {
    const auto run = open_run(dir_, 4);
    // Cut right after scan 4's block: scans 5 to 8 fail.
    const auto& extra = reference_[4].record->extra;
    fs::resize_file(dir_ / "AcqData" / "MSProfile.bin", std::stoull(extra.at("tarnwick.profile.offset")) +
                                                          std::stoull(extra.at("tarnwick.profile.byte_count")));
    auto windows = tarnwick::xic::around_targets(std::vector<double>{600.0}, 10, true);
    const std::vector<std::size_t> positions{0, 5, 6, 7, 8};
    LogCapture capture(tarnwick::log::Level::Trace);
    for (int round = 0; round < 3; ++round) {
        auto xic = run->xic(*windows, positions);
        ASSERT_FALSE(xic);
        // Unreported until the caller reports it, and then as scan 5's failure.
        EXPECT_TRUE(capture.records().empty());
        const auto reported = run->pass().report(fenbrook_core::SpectrumPass::Item(std::unexpect, xic.error()));
        ASSERT_FALSE(reported);
        const std::string scan5 = "scanId=" + std::to_string(reference_[5].record->scan_number) + ":";
        EXPECT_NE(reported.error().display().find(scan5), std::string::npos) << reported.error().display();
        EXPECT_EQ(capture.take().size(), 1u);
    }
}

// ---- The window sums -------------------------------------------------------------------------

TEST(WindowSums, AscendingOrNotTheSumsAreTheSameToTheBit) {
    std::vector<double> mz;
    std::vector<float> intensity;
    for (int i = 0; i < 1000; ++i) {
        mz.push_back(100.0 + 0.01 * i);
        intensity.push_back(static_cast<float>(1.0 + (i * 7919 % 1000) * 1e-3) * 1e5f);
    }
    const auto windows = tarnwick::xic::around_targets(std::vector<double>{101.0, 105.555, 99.0, 110.0}, 0.5, false);
    ASSERT_TRUE(windows);
    std::vector<double> sorted(4), unsorted(4);
    tarnwick::xic::sum_windows(mz, intensity, *windows, sorted);
    // The same points with one pair out of place take the plain scan, in the same order.
    std::swap(mz[0], mz[1]);
    std::swap(intensity[0], intensity[1]);
    tarnwick::xic::sum_windows(mz, intensity, *windows, unsorted);
    std::swap(mz[0], mz[1]);
    std::swap(intensity[0], intensity[1]);
    for (std::size_t t = 0; t < 4; ++t) {
        double plain = 0.0;
        for (std::size_t i = 0; i < mz.size(); ++i)
            if (mz[i] >= windows->lo[t] && mz[i] <= windows->hi[t]) plain += intensity[i];
        EXPECT_EQ(sorted[t], plain) << t;
    }
    // The swapped pair sits outside windows 0, 1 and 3, so their sums must not move.
    EXPECT_EQ(unsorted[0], sorted[0]);
    EXPECT_EQ(unsorted[1], sorted[1]);
    EXPECT_EQ(unsorted[3], sorted[3]);
}

TEST(WindowSums, EdgesAreInsideAndEmptyWindowsSumToZero) {
    const std::vector<double> mz{100.0, 100.5, 101.0, kNaN, 102.0};
    const std::vector<float> intensity{1, 2, 4, 8, 16};
    tarnwick::xic::Windows w;
    w.lo = {100.0, 100.5, kNaN, 103.0, 101.0, -kInf};
    w.hi = {101.0, 100.5, 200.0, 104.0, 100.0, kInf};
    std::vector<double> out(w.size(), -1);
    tarnwick::xic::sum_windows(mz, intensity, w, out);  // the NaN m/z forces the plain scan
    EXPECT_EQ(out, (std::vector<double>{7, 2, 0, 0, 0, 23}));
    const std::vector<double> ascending{100.0, 100.5, 101.0, 101.5, 102.0};
    tarnwick::xic::sum_windows(ascending, intensity, w, out);
    EXPECT_EQ(out, (std::vector<double>{7, 2, 0, 0, 0, 31}));
}

TEST(WindowSums, WidthsMustBeFiniteAndNotNegative) {
    const std::vector<double> targets{500.0};
    for (const double width : {-1.0, kNaN, kInf}) {
        EXPECT_EQ(tarnwick::xic::around_targets(targets, width, true).error(), "ppm must be a finite number, not negative");
        EXPECT_EQ(tarnwick::xic::around_targets(targets, width, false).error(),
                  "tolerance must be a finite number, not negative");
    }
    const auto w = tarnwick::xic::around_targets(targets, 10.0, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->lo[0], 500.0 - 500.0 * 10.0 / 1e6);
    EXPECT_EQ(w->hi[0], 500.0 + 500.0 * 10.0 / 1e6);
}

}  // namespace
