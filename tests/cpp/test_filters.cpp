// The converter's filters: the texts they are given in, the selection of spectra, the zero samples
// of a profile, and the pass that every writer reads through them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "fenbrook_core/filters.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace {

using fenbrook_core::FilteredPass;
using fenbrook_core::MsLevels;
using fenbrook_core::Polarity;
using fenbrook_core::ScanMode;
using fenbrook_core::SpectrumFilters;
using fenbrook_core::SpectrumKey;
using fenbrook_core::SpectrumRecord;
using fenbrook_core::TimeRange;
using fenbrook_core::ZeroSamples;

// Stands for an absent bound: "30:" is {30, kInf} and ":0.1" is {-kInf, 0.1}.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each row is checked three ways: by the ranges it parses to, by the text they print as, and by
// parsing that text again, which must give an equal value.
TEST(FilterTexts, MsLevelsParseToMergedRangesAndPrintBack) {
    const struct {
        const char* text;
        // Sorted by first level, with overlapping and adjacent ranges joined, so "1-3,2-5" gives
        // the single range {1, 5}.
        std::vector<MsLevels::Range> ranges;
        const char* canonical;
    } cases[] = {
        {"2", {{2, 2}}, "2"},
        {"1-2", {{1, 2}}, "1-2"},
        {"2-", {{2, MsLevels::kOpen}}, "2-"},
        {"3, 1", {{1, 1}, {3, 3}}, "1,3"},
        {"1,2,3-4", {{1, 4}}, "1-4"},   // adjacent ranges merge
        {"2-,1", {{1, MsLevels::kOpen}}, "1-"},
        {"1-3,2-5", {{1, 5}}, "1-5"},
    };
    for (const auto& c : cases) {
        const auto parsed = MsLevels::parse(c.text);
        // Stops the test here on a failed parse, because the lines after it dereference the
        // result.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->ranges(), c.ranges) << c.text;
        EXPECT_EQ(parsed->text(), c.canonical) << c.text;
        EXPECT_EQ(*MsLevels::parse(parsed->text()), *parsed) << c.text;
    }
    // Levels start at 1, ranges may not run backwards, and an empty list item or a space inside a
    // number is an error. 4294967296 is 2^32, one more than 32 unsigned bits hold, and must be
    // refused instead of wrapping to 0.
    for (const char* bad : {"", "0", "1-0", "x", "1-2-3", "1,,2", "-2", "1.5", "2 3", "4294967296"})
        EXPECT_FALSE(MsLevels::parse(bad)) << bad;
    EXPECT_EQ(MsLevels::parse("a").error(),
              "invalid MS levels \"a\": expected a level, a range such as 1-2 or 2-, or a comma-separated list of them");
    // An open range has no upper limit, so 7 passes as well as the 2 it starts at.
    const MsLevels msms = *MsLevels::parse("2-");
    EXPECT_FALSE(msms.contains(1));
    EXPECT_TRUE(msms.contains(2) && msms.contains(7));
}

TEST(FilterTexts, RetentionTimeRangesPolaritiesAndZeroSamples) {
    // The extra parentheses are needed because the macro would otherwise take the comma inside the
    // braces as a separator between its arguments.
    EXPECT_EQ(*TimeRange::parse("60:120"), (TimeRange{60, 120}));
    EXPECT_EQ(*TimeRange::parse(" 1.5 : "), (TimeRange{1.5, kInf}));
    EXPECT_EQ(*TimeRange::parse(":0.1"), (TimeRange{-kInf, 0.1}));
    // A lone colon leaves both ends open, which is also what a default TimeRange means.
    EXPECT_EQ(*TimeRange::parse(":"), TimeRange{});
    // Numbers print in their short form, 0.1 and not a long binary expansion, and an infinite
    // bound prints as nothing, so the text can be parsed again.
    EXPECT_EQ((TimeRange{0.1, kInf}).text(), "0.1:");
    EXPECT_EQ((TimeRange{60, 120.25}).text(), "60:120.25");
    EXPECT_EQ(TimeRange{}.text(), ":");
    // Exactly one colon is required. NaN is refused as a bound, and so is a range whose end comes
    // before its start.
    for (const char* bad : {"60", "1:2:3", "a:2", "2:b", "nan:", "120:60"}) EXPECT_FALSE(TimeRange::parse(bad)) << bad;
    // Numbers as from_chars reads them, with every C++ library: infinity in any case, exponents, a
    // fraction alone; no hexadecimal, no '+', nothing out of range.
    EXPECT_EQ(*TimeRange::parse("-INF:Infinity"), TimeRange{});
    EXPECT_EQ(*TimeRange::parse("1e1:.5e3"), (TimeRange{10, 500}));
    // 1e400 is beyond the largest double, about 1.8e308, and is an error here instead of turning
    // into infinity.
    for (const char* bad : {"0x10:", "+1:", "1e400:", "-nan:1"}) EXPECT_FALSE(TimeRange::parse(bad)) << bad;
    EXPECT_EQ(TimeRange::parse("120:60").error(), "invalid retention-time range \"120:60\": the end is before the start");

    // Polarity is accepted as a sign or as the full word; an abbreviation such as "pos" is not.
    EXPECT_EQ(*fenbrook_core::parse_polarity("+"), Polarity::Positive);
    EXPECT_EQ(*fenbrook_core::parse_polarity("negative"), Polarity::Negative);
    EXPECT_FALSE(fenbrook_core::parse_polarity("pos"));
    EXPECT_EQ(*fenbrook_core::parse_zero_samples("keep-flanking"), ZeroSamples::KeepFlanking);
    EXPECT_EQ(fenbrook_core::parse_zero_samples("all").error(),
              "invalid zero-samples mode \"all\": expected remove or keep-flanking");
}

// All three conditions are set at once, and each refused key below breaks just one of them, so a
// condition that was ignored would show.
TEST(FilterSelection, EveryConditionGivenMustHold) {
    SpectrumFilters f;
    f.ms_levels = MsLevels::parse("1-2").value();
    f.retention_time = TimeRange{10, 20};
    f.polarity = Polarity::Negative;
    EXPECT_TRUE(f.admits({1, 10, Polarity::Negative}));
    EXPECT_TRUE(f.admits({2, 20, Polarity::Negative}));  // closed interval
    EXPECT_FALSE(f.admits({3, 15, Polarity::Negative}));
    EXPECT_FALSE(f.admits({1, 20.000001, Polarity::Negative}));
    // NaN is an unknown time. It lies in no interval, so a spectrum without a time is refused once
    // a range is given.
    EXPECT_FALSE(f.admits({1, std::nan(""), Polarity::Negative}));
    EXPECT_FALSE(f.admits({1, 15, Polarity::Positive}));
    EXPECT_FALSE(f.admits({1, 15, std::nullopt}));  // unknown polarity matches neither
    // With no filter set, even a key with no usable time and no polarity is admitted.
    EXPECT_TRUE(SpectrumFilters{}.admits({9, std::nan(""), std::nullopt}));
}

// kept_points returns indices, not values. In the first row the non-zero points are 2, 3 and 7;
// keep-flanking adds their zero neighbours 1, 4, 6 and 8, and drops 0 and 5, which touch only
// zeros.
TEST(ZeroSamplesFilter, KeepsEachZeroBesideANonZeroPointOrNone) {
    const float nan = std::nanf("");
    const struct {
        std::vector<float> intensity;
        // Indices in ascending order, each listed once even when a zero lies between two non-zero
        // points.
        std::vector<std::size_t> flanking, remove;
    } cases[] = {
        {{0, 0, 5, 9, 0, 0, 0, 3, 0}, {1, 2, 3, 4, 6, 7, 8}, {2, 3, 7}},
        {{0, 0, 0}, {}, {}},
        {{}, {}, {}},
        {{4}, {0}, {0}},
        {{0, 1, 0}, {0, 1, 2}, {1}},
        {{-0.0f, 2, -0.0f, -0.0f}, {0, 1, 2}, {1}},  // negative zero is zero
        {{0, nan, 0, 0}, {0, 1, 2}, {1}},           // NaN is not
        {{-3, 0, 0, 0}, {0, 1}, {0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fenbrook_core::kept_points(c.intensity, ZeroSamples::KeepFlanking), c.flanking);
        EXPECT_EQ(fenbrook_core::kept_points(c.intensity, ZeroSamples::Remove), c.remove);
    }
}

SpectrumRecord profile(std::vector<float> intensity, ScanMode mode = ScanMode::Profile) {
    SpectrumRecord r;
    r.scan_mode = mode;
    // Fills m/z with 100 plus the index, so that a surviving point still tells where it came from.
    // This must run before the intensities are moved away, since it reads their size.
    for (std::size_t i = 0; i < intensity.size(); ++i) r.mz.push_back(100.0 + static_cast<double>(i));
    r.intensity = std::move(intensity);
    // An arbitrary total that does not match the intensities of the array test, which sum to 8, so
    // a recalculation would be noticed.
    r.reported_total_ion_current = 17;
    return r;
}

TEST(ZeroSamplesFilter, AppliesToTheArraysOfProfileSpectraOnly) {
    SpectrumFilters f;
    f.zero_samples = ZeroSamples::KeepFlanking;
    SpectrumRecord r = profile({0, 0, 5, 0, 0, 0, 3});
    // A third parallel array, which has to lose the same points as m/z and intensity or the peaks
    // would no longer line up.
    r.inv_mobility_per_peak = std::vector<float>{10, 11, 12, 13, 14, 15, 16};
    // Works in place. Points 2 and 6 are non-zero and 1, 3 and 5 flank them, so only 0 and 4 go.
    f.apply(r);
    EXPECT_EQ(r.mz, (std::vector<double>{101, 102, 103, 105, 106}));
    EXPECT_EQ(r.intensity, (std::vector<float>{0, 5, 0, 0, 3}));
    EXPECT_EQ(*r.inv_mobility_per_peak, (std::vector<float>{11, 12, 13, 15, 16}));
    // The reported total is what the instrument file stated, and filtering leaves it alone.
    EXPECT_EQ(r.reported_total_ion_current, 17);

    SpectrumRecord centroids = profile({0, 4, 0}, ScanMode::Centroid);
    f.apply(centroids);
    EXPECT_EQ(centroids.intensity.size(), 3u);
    SpectrumRecord unknown = profile({0, 4, 0});
    // A spectrum whose scan mode is unknown is treated like a centroid one: its zeros stay.
    unknown.scan_mode.reset();
    f.apply(unknown);
    EXPECT_EQ(unknown.intensity.size(), 3u);
}

TEST(FilterSteps, NameEachFilterWithItsTermAndCanonicalText) {
    EXPECT_TRUE(SpectrumFilters{}.steps().empty());
    SpectrumFilters f;
    f.ms_levels = MsLevels::parse("2-").value();
    f.retention_time = TimeRange{30, kInf};
    f.polarity = Polarity::Positive;
    f.zero_samples = ZeroSamples::Remove;
    const auto steps = f.steps();
    // The three selection conditions share one step with three notes, while the zero-sample filter
    // is a step of its own because it changes data instead of choosing spectra.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].term.accession, "MS:1001486");
    EXPECT_EQ(steps[0].notes, (std::vector<std::pair<std::string, std::string>>{
                                  {"tarnwick.filter.ms_level", "2-"},
                                  {"tarnwick.filter.retention_time_sec", "30:"},
                                  {"tarnwick.filter.polarity", "+"}}));
    EXPECT_EQ(steps[1].term.accession, "MS:1000594");
    EXPECT_EQ(steps[1].notes.front().second, "remove");
}

// Spectra made on demand; keys only when asked to have them.
class KeyedPass final : public fenbrook_core::SpectrumPass {
public:
    // With keys false, key() returns nothing, and a caller can learn about a spectrum only by
    // assembling it.
    KeyedPass(std::size_t n, bool keys) : n_(n), keys_(keys) {}
    std::size_t size() const noexcept override { return n_; }
    // Equal to the position, so a weight read through a filtered pass shows which inner spectrum
    // it was mapped to.
    std::uint64_t weight(std::size_t position) const noexcept override { return position; }
    Item assemble(std::size_t position) const override {
        // Counted before the failure below, so a failed attempt counts too.
        ++assembled;
        if (position == 4) return Item(std::unexpect, fenbrook_core::Error::conformance("broken"));
        // One sample at index 2, m/z 102, between zeros. Position 0 yields nothing but zeros.
        SpectrumRecord r = profile({0, 0, static_cast<float>(position), 0, 0});
        r.index = position;
        r.ms_level = position % 2 == 0 ? 1 : 2;
        r.retention_time_sec = static_cast<double>(position);
        r.polarity = Polarity::Positive;
        return r;
    }
    Item report(Item assembled_item) const override { return assembled_item; }
    std::optional<SpectrumKey> key(std::size_t position) const noexcept override {
        if (!keys_) return std::nullopt;
        // Must agree with the level, time and polarity that assemble() sets, since a filter may
        // decide from either.
        return SpectrumKey{position % 2 == 0 ? 1u : 2u, static_cast<double>(position), Polarity::Positive};
    }
    // Mutable because assemble() is const, and atomic because worker threads may call it at the
    // same time.
    mutable std::atomic<std::size_t> assembled{0};

private:
    std::size_t n_;
    bool keys_;
};

TEST(FilteredPassTest, SelectsByKeysWithoutAssemblingAndTransformsWhereAssembled) {
    SpectrumFilters f;
    f.ms_levels = MsLevels::parse("2").value();
    f.retention_time = TimeRange{2, 7};
    f.zero_samples = ZeroSamples::Remove;
    auto inner = std::make_shared<KeyedPass>(10, true);
    FilteredPass pass(inner, f);
    // Odd positions have level 2, and of 1, 3, 5, 7 and 9 the closed range 2 to 7 leaves 3, 5 and
    // 7.
    EXPECT_EQ(pass.positions(), (std::vector<std::size_t>{3, 5, 7}));
    EXPECT_EQ(inner->assembled, 0u);
    EXPECT_EQ(pass.size(), 3u);
    // Positions of the filtered pass count the selected spectra: 1 is inner position 5, and 2 is
    // inner position 7.
    EXPECT_EQ(pass.weight(1), 5u);
    EXPECT_EQ(pass.key(2)->retention_time_sec, 7.0);
    // Through the engine, on worker threads, in order.
    fenbrook_core::ParallelSpectra spectra(pass, 3);
    std::vector<std::size_t> seen;
    while (auto item = spectra.next()) {
        // An item is itself a result that may hold an error, so it is checked before its record is
        // read.
        ASSERT_TRUE(*item);
        seen.push_back((*item)->index);
        // Removing zeros leaves just the centre sample, whose value is the spectrum's own
        // position.
        EXPECT_EQ((*item)->intensity, (std::vector<float>{static_cast<float>((*item)->index)}));
        EXPECT_EQ((*item)->mz, (std::vector<double>{102}));
    }
    EXPECT_EQ(seen, (std::vector<std::size_t>{3, 5, 7}));
}

TEST(FilteredPassTest, WithoutKeysEachSpectrumIsAssembledOnceToLearnItAndAFailureIsKept) {
    SpectrumFilters f;
    f.ms_levels = MsLevels::parse("1").value();
    auto inner = std::make_shared<KeyedPass>(7, false);
    FilteredPass pass(inner, f);
    EXPECT_EQ(pass.positions(), (std::vector<std::size_t>{0, 2, 4, 6}));  // 4 fails: its writer says so
    // One assembly for each of the seven inner spectra, those that were then rejected included.
    EXPECT_EQ(inner->assembled, 7u);
    // Filtered position 2 is inner position 4, the one that fails, and its error comes through.
    EXPECT_FALSE(pass.assemble(2));
    // Without a selection nothing is assembled to choose.
    FilteredPass all(std::make_shared<KeyedPass>(5, false), SpectrumFilters{});
    // Position 4, which would fail if assembled, is listed like the others.
    EXPECT_EQ(all.positions(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(FilteredPassTest, AReadersKeysAreWhatItsSpectraSay) {
    const auto dir = std::filesystem::temp_directory_path() / "tarnwick-filters-keys.d";
    // A failed assertion returns before the removal at the end of the test, so a folder left by an
    // earlier run is cleared first.
    std::filesystem::remove_all(dir);
    tarnwick_fixture::FolderSpec spec;
    spec.stride = 220;
    for (int i = 0; i < 4; ++i) {
        tarnwick_fixture::FolderScan scan;
        scan.scan.scan_id = 10 + i;
        scan.scan.retention_time_min = 0.25 * i;
        // Only the third scan is of level 2, so a key with a constant level would not pass.
        scan.scan.ms_level = i == 2 ? 2 : 1;
        scan.scan.ion_polarity = i;  // positive, negative, then two the reader does not know
        tarnwick_fixture::ParamsSpec params;
        params.format_id = 3;
        params.point_count = 1;
        scan.scan.first_block = params;
        scan.centroid_block = tarnwick_fixture::peak_block_format3(std::vector<double>{100.0 + i},
                                                                   std::vector<float>{1.0f});
        spec.scans.push_back(std::move(scan));
    }
    tarnwick_fixture::write_folder(dir, spec);
    auto reader = tarnwick::Reader::open(dir);
    ASSERT_TRUE(reader) << reader.error().display();
    tarnwick::ReaderPass pass(*reader);
    for (std::size_t i = 0; i < pass.size(); ++i) {
        const auto record = pass.assemble(i);
        ASSERT_TRUE(record);
        // The key must be present for each scan, and is compared field by field with the assembled
        // record, unknown polarities included.
        const SpectrumKey key = *pass.key(i);
        EXPECT_EQ(key.ms_level, record->ms_level);
        EXPECT_EQ(key.retention_time_sec, record->retention_time_sec);
        EXPECT_EQ(key.polarity, record->polarity);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
