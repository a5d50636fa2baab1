// Centroid spectra of a scan: the instrument's centroid block ("vendor"), the picker over the
// profile ("picked") and the choice between them ("auto"), each the scan's record with its peaks
// replaced; on copper.D's real scans and on generated scans of every kind of block, one by one and
// through the parallel engine.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/centroid/peak_picker.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/run/run.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/items.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using fenbrook_core::ScanMode;
using fenbrook_core::SpectrumRecord;
using tarnwick::BlockKind;
using tarnwick::CentroidMethod;
using tarnwick::Reader;
using namespace tarnwick_fixture;

Reader open_ok(const fs::path& dir) {
    auto reader = Reader::open(dir);
    if (!reader) throw std::runtime_error(reader.error().display());
    return std::move(*reader);
}

// What a centroid record of `stored` (the reader's record of the scan) holds: the same record
// with the given peaks as centroids, no recorded TIC or base peak, and the method named.
SpectrumRecord expected_centroids(SpectrumRecord stored, raw::Peaks peaks, const std::string& method) {
    stored.scan_mode = ScanMode::Centroid;
    stored.reported_total_ion_current.reset();
    stored.reported_base_peak_mz.reset();
    stored.reported_base_peak_intensity.reset();
    stored.mz = std::move(peaks.mz);
    stored.intensity = std::move(peaks.intensity);
    stored.extra["tarnwick.centroid"] = method;
    return stored;
}

TEST(CentroidSpectrum, CopperKeepsTheInstrumentsCentroidsWhoseSumIsTheRecordedTic) {
    const Reader reader = open_ok(fs::path(TARNWICK_TEST_DATA) / "copper.D");
    const auto& records = reader.msscan().records;
    ASSERT_EQ(records.size(), 3u);
    const std::size_t points[] = {40, 35, 37};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const raw::ScanRecord& r = records[i];
        const SpectrumRecord profile = reader.spectrum(i, r, reader.analyzer()).value();
        ASSERT_EQ(profile.scan_mode, ScanMode::Profile);
        auto block = reader.decode_block(BlockKind::Centroid, *r.centroid_params, &*reader.calibrations()[i]);
        ASSERT_TRUE(block);

        auto vendor = tarnwick::centroid_spectrum(reader, i, r, CentroidMethod::Vendor);
        ASSERT_TRUE(vendor) << vendor.error().display();
        EXPECT_EQ(*vendor, expected_centroids(profile, *block, "vendor"));
        EXPECT_EQ(vendor->mz.size(), points[i]);
        // Computed from the centroids, TIC and base peak are what the instrument recorded.
        EXPECT_NEAR(SpectrumRecord::effective_tic(*vendor), *r.tic, 1e-6 * *r.tic);
        const auto base = SpectrumRecord::effective_base_peak(*vendor).value();
        EXPECT_NEAR(base.first, *r.base_peak_mz, 1e-6);
        EXPECT_NEAR(base.second, *r.base_peak_intensity, 1e-6 * *r.base_peak_intensity);
        EXPECT_EQ(tarnwick::centroid_spectrum(reader, i, r, CentroidMethod::Auto).value(), *vendor);

        auto picked = tarnwick::centroid_spectrum(reader, i, r, CentroidMethod::Picked);
        ASSERT_TRUE(picked) << picked.error().display();
        EXPECT_EQ(*picked, expected_centroids(profile, tarnwick::pick_peaks(profile.mz, profile.intensity), "picked"));
        EXPECT_EQ(*picked, tarnwick::picked_record(profile));
    }
    EXPECT_EQ(reader.decode_failures(BlockKind::Profile) + reader.decode_failures(BlockKind::Centroid), 0u);
}

// ---- every kind of scan ---------------------------------------------------------------------------------

constexpr double kX0 = 40000.0, kDx = 0.5;
const std::vector<std::int64_t> kProfile = {0, 0, 120, 5, 0, 0, 0, 900, 33, 0, 0, 40, 700, 650, 20, 0};
const std::vector<double> kCentroidMz = {150.125, 301.5};
const std::vector<float> kCentroidIntensity = {10.5f, 2000.0f};

FolderScan scan(std::uint32_t id) {
    FolderScan s;
    s.scan.scan_id = id;
    s.scan.calibration_id = 2;
    s.scan.tic = 5000.0;
    s.scan.base_peak_mz = 400.5;
    s.scan.base_peak_intensity = 900.0;
    return s;
}

void add_profile(FolderScan& s, const std::vector<std::int64_t>& values) {
    ProfileBlock block = run_length_block(kX0, kDx, values);
    s.scan.first_block = block.params();
    s.profile_block = std::move(block.bytes);
}

void add_centroid(FolderScan& s, bool second, std::uint32_t points = 2) {
    ParamsSpec p;
    p.format_id = 3;
    p.point_count = points;
    (second ? s.scan.second_block : s.scan.first_block) = p;
    s.centroid_block = peak_block_format3(kCentroidMz, kCentroidIntensity);
}

// Seven scans: 1 a profile, 2 a profile and a centroid block, 3 a centroid block alone, 4 an
// empty profile beside a centroid block, 5 no block at all, 6 a truncated centroid block beside a
// profile, 7 a broken profile beside a centroid block.
void write_every_kind_of_scan(const fs::path& dir) {
    FolderSpec contents;
    contents.stride = 284;
    DefaultMassCalSpec cal;
    cal.entries = typical_cal_entries();
    contents.default_mass_cal_xml = defaultmasscal_xml(cal);
    const auto with = [&](std::uint32_t id, auto build) {
        FolderScan s = scan(id);
        build(s);
        contents.scans.push_back(s);
    };
    with(1, [](FolderScan& s) { add_profile(s, kProfile); });
    with(2, [](FolderScan& s) { add_profile(s, kProfile); add_centroid(s, true); });
    with(3, [](FolderScan& s) { add_centroid(s, false); });
    with(4, [](FolderScan& s) { add_profile(s, {}); add_centroid(s, true); });
    with(5, [](FolderScan&) {});
    with(6, [](FolderScan& s) { add_profile(s, kProfile); add_centroid(s, true, 3); });  // truncated
    with(7, [](FolderScan& s) { add_profile(s, kProfile); s.profile_block = Bytes(40, 0x5A); add_centroid(s, true); });
    write_folder(dir, contents);
}

TEST(CentroidSpectrum, VendorPickedAndAutoOnEveryKindOfScan) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    write_every_kind_of_scan(dir);

    const std::string none = "centroid block: parse error: the scan has no centroid block";
    const std::string truncated = "centroid block: parse error: Truncated MSPeak.bin block";
    struct Case {
        std::uint32_t scan_id;
        CentroidMethod method;
        // "vendor": the centroid block, "picked": the picker over the profile, else the error
        // after "scanId=N: ".
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1, CentroidMethod::Vendor, none},     {1, CentroidMethod::Picked, "picked"}, {1, CentroidMethod::Auto, "picked"},
        {2, CentroidMethod::Vendor, "vendor"}, {2, CentroidMethod::Picked, "picked"}, {2, CentroidMethod::Auto, "vendor"},
        // Stored as centroids: the instrument's own whatever the method.
        {3, CentroidMethod::Vendor, "vendor"}, {3, CentroidMethod::Picked, "vendor"}, {3, CentroidMethod::Auto, "vendor"},
        {4, CentroidMethod::Vendor, "vendor"}, {4, CentroidMethod::Picked, "vendor"}, {4, CentroidMethod::Auto, "vendor"},
        // No block at all: nothing to pick, and no centroids of the instrument's.
        {5, CentroidMethod::Vendor, none},     {5, CentroidMethod::Picked, "picked"}, {5, CentroidMethod::Auto, "picked"},
        // A broken block fails only the method that reads it.
        {6, CentroidMethod::Vendor, truncated}, {6, CentroidMethod::Picked, "picked"}, {6, CentroidMethod::Auto, truncated},
        {7, CentroidMethod::Vendor, "vendor"}, {7, CentroidMethod::Auto, "vendor"},
    };

    const Reader reader = open_ok(dir);
    const auto& records = reader.msscan().records;
    ASSERT_EQ(records.size(), 7u);
    std::size_t centroid_failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("scanId=" + std::to_string(c.scan_id) + " method " + std::to_string(static_cast<int>(c.method)));
        const std::size_t i = c.scan_id - 1;
        const raw::ScanRecord& r = records[i];
        auto got = tarnwick::centroid_spectrum(reader, i, r, c.method);
        if (c.expected != "vendor" && c.expected != "picked") {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), "scanId=" + std::to_string(c.scan_id) + ": " + c.expected);
            if (c.expected != none) ++centroid_failures;
            EXPECT_EQ(reader.decode_failures(BlockKind::Centroid), centroid_failures);
            continue;
        }
        ASSERT_TRUE(got) << got.error().display();
        // The reader's own record of the scan, whose metadata and extras the centroids keep; scan
        // 7's profile block cannot be decoded, so its record is read without it, and the
        // centroids add the profile block's keys.
        raw::ScanRecord readable = r;
        if (c.scan_id == 7) readable.profile_params.reset();
        SpectrumRecord stored = reader.spectrum(i, readable, reader.analyzer()).value();
        if (c.scan_id == 7) {
            ASSERT_EQ(got->extra.count("tarnwick.profile.byte_count"), 1u);
            EXPECT_EQ(got->extra.at("tarnwick.profile.byte_count"), "40");
            std::erase_if(got->extra, [](const auto& item) { return item.first.starts_with("tarnwick.profile."); });
        }
        raw::Peaks peaks;
        if (c.expected == "picked") {
            peaks = tarnwick::pick_peaks(stored.mz, stored.intensity);
        } else {
            peaks.mz = {kCentroidMz.begin(), kCentroidMz.end()};
            peaks.intensity = kCentroidIntensity;
        }
        EXPECT_EQ(*got, expected_centroids(stored, peaks, c.expected));
        if (c.scan_id == 1) {
            EXPECT_EQ(got->mz.size(), 2u);  // 900 and 700 clear 5 times the noise of 40
        }
    }
    EXPECT_EQ(reader.decode_failures(BlockKind::Profile), 0u);  // scan 7's profile is never read
}

// ---- centroids through the parallel engine ------------------------------------------------------

std::string method_name(CentroidMethod method) { return std::string(fenbrook_core::to_text(method)); }

// Each scan's centroid_spectrum() (on a reader of its own, so that its failures are logged as the
// first of their kind) with the log records it wrote.
struct Outcome {
    std::vector<SpectrumItem> items;
    Logs logs;
};

SpectrumItem item_from(tarnwick::Result<SpectrumRecord> record) {
    if (record) return {std::move(*record), ""};
    return {std::nullopt, tarnwick::to_core_error(std::move(record.error())).display()};
}

Outcome one_by_one(const fs::path& dir, CentroidMethod method) {
    const Reader reader = open_ok(dir);
    LogCapture capture(tarnwick::log::Level::Trace);
    Outcome out;
    for (std::size_t i = 0; i < reader.msscan().records.size(); ++i) {
        out.items.push_back(item_from(tarnwick::centroid_spectrum(reader, i, reader.msscan().records[i], method)));
    }
    out.logs = capture.take();
    return out;
}

TEST(CentroidPass, EveryThreadCountGivesEachScansCentroidsAndTheFailuresInOrder) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    write_every_kind_of_scan(dir);
    for (const CentroidMethod method : {CentroidMethod::Picked, CentroidMethod::Auto, CentroidMethod::Vendor}) {
        const Outcome expected = one_by_one(dir, method);
        ASSERT_EQ(expected.items.size(), 7u);
        // One failure logged: scan 6's centroid block (Auto, Vendor) or scan 7's profile (Picked);
        // Vendor fails the scans without a centroid block too, unlogged.
        ASSERT_EQ(expected.logs.size(), 1u) << method_name(method);
        for (const unsigned threads : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(method_name(method) + " on " + std::to_string(threads) + " threads");
            const Reader reader = open_ok(dir);
            const tarnwick::ReaderPass pass(reader, method);
            LogCapture capture(tarnwick::log::Level::Trace);
            fenbrook_core::ParallelSpectra spectra(pass, threads);
            EXPECT_EQ(items_of(spectra), expected.items);
            EXPECT_EQ(capture.take(), expected.logs);
        }
    }
}

TEST(CentroidPass, VendorCentroidsOfScansWithoutABlockFailBeforeAnySpectrumIsRead) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    write_every_kind_of_scan(dir);
    const Reader reader = open_ok(dir);
    LogCapture capture(tarnwick::log::Level::Trace);
    auto refused = reader.open_centroid_pass(CentroidMethod::Vendor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "vendor parser error: scanId=1: centroid block: parse error: the scan has no centroid block");
    const raw::MSScan& msscan = reader.msscan();
    const std::vector<std::size_t> with_blocks{1, 2, 3, 5, 6}, without{1, 2, 4, 0};
    EXPECT_TRUE(tarnwick::check_centroid_blocks(msscan, with_blocks));
    EXPECT_EQ(tarnwick::check_centroid_blocks(msscan, without).error().display(),
              "scanId=5: centroid block: parse error: the scan has no centroid block");
    EXPECT_EQ(tarnwick::check_centroid_blocks(msscan).error().scan_id(), 1u);
    for (const CentroidMethod method : {CentroidMethod::Picked, CentroidMethod::Auto})
        EXPECT_TRUE(reader.open_centroid_pass(method)) << method_name(method);
    EXPECT_TRUE(capture.take().empty());
    EXPECT_EQ(reader.decode_failures(BlockKind::Centroid), 0u);

    // copper.D keeps them in every scan; a run hands out its passes of each method.
    auto run = tarnwick::Run::open(fs::path(TARNWICK_TEST_DATA) / "copper.D", 2);
    ASSERT_TRUE(run);
    const Reader& copper = (*run)->reader();
    ASSERT_TRUE(copper.open_centroid_pass(CentroidMethod::Vendor));
    for (const CentroidMethod method : {CentroidMethod::Vendor, CentroidMethod::Picked, CentroidMethod::Auto}) {
        const fenbrook_core::SpectrumPass& pass = (*run)->pass(method);
        for (std::size_t i = 0; i < (*run)->size(); ++i)
            EXPECT_EQ(item_of(pass.report(pass.assemble(i))),
                      item_from(tarnwick::centroid_spectrum(copper, i, copper.msscan().records[i], method)))
                << method_name(method) << " " << i;
    }
    EXPECT_EQ(&(*run)->pass(std::nullopt), &(*run)->pass());
}

TEST(CentroidSpectrum, PickedRecordLeavesARecordThatIsNoProfileAsItIs) {
    SpectrumRecord centroids;
    centroids.scan_mode = ScanMode::Centroid;
    centroids.mz = {100.0, 100.5, 101.0};
    centroids.intensity = {10.0f, 90.0f, 10.0f};
    centroids.reported_total_ion_current = 110.0;
    EXPECT_EQ(tarnwick::picked_record(centroids), centroids);
    SpectrumRecord unknown = centroids;
    unknown.scan_mode.reset();
    EXPECT_EQ(tarnwick::picked_record(unknown), unknown);
}

}  // namespace
