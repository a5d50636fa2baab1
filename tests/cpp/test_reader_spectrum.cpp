// Spectrum assembly, iteration, run metadata and chromatograms: which block a scan's peaks come
// from, the record's fields and extra map, failures (counted, logged once per block kind, and
// passed on as error items), and that a reader keeps no file open.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/raw/defaultmasscal.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/items.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using fenbrook_core::Analyzer;
using fenbrook_core::ChromatogramRecord;
using fenbrook_core::CvTerm;
using fenbrook_core::ExtraMap;
using fenbrook_core::Polarity;
using fenbrook_core::Precursor;
using fenbrook_core::RunMetadata;
using fenbrook_core::ScanMode;
using fenbrook_core::SpectrumRecord;
using raw::TofCalibration;
using tarnwick::BlockKind;
using tarnwick::Reader;
using tarnwick::log::Level;
using namespace tarnwick_fixture;


const fs::path kMagenta = fs::path(TARNWICK_TEST_DATA) / "magenta.D";

std::string typical_default_xml() {
    DefaultMassCalSpec spec;
    spec.entries = typical_cal_entries();
    return defaultmasscal_xml(spec);
}

// The calibration of the typical entry 2, which the Q-TOF scans below name.
TofCalibration entry2() {
    auto defaults = raw::defaultmasscal::parse_str(typical_default_xml()).value();
    return defaults.at(1).to_tof().value();
}

Reader open_ok(const fs::path& dir) {
    auto reader = Reader::open(dir);
    if (!reader) throw std::runtime_error(reader.error().display());
    return std::move(*reader);
}

// Scans of the given stride with the typical defaults (and no MSMassCal.bin).
FolderSpec folder(std::uint32_t stride = 284) {
    FolderSpec spec;
    spec.stride = stride;
    spec.default_mass_cal_xml = typical_default_xml();
    return spec;
}

FolderScan scan(std::uint32_t id, std::uint16_t ms_level = 1) {
    FolderScan s;
    s.scan.scan_id = id;
    s.scan.ms_level = ms_level;
    s.scan.calibration_id = 2;
    return s;
}

// Profile points at flight times 40000 + 0.5 i, and centroid peaks.
constexpr double kX0 = 40000.0, kDx = 0.5;
const std::vector<std::int64_t> kProfile = {0, 0, 120, 5, 0, 0, 0, 900, 33, 0};
const std::vector<double> kFlightTimes = {41000.25, 52000.5};
const std::vector<double> kCentroidMz = {150.125, 301.5};
const std::vector<float> kCentroidIntensity = {10.5f, 2000.0f};

void add_profile(FolderScan& s, const std::vector<std::int64_t>& values, bool second = false) {
    ProfileBlock block = run_length_block(kX0, kDx, values);
    (second ? s.scan.second_block : s.scan.first_block) = block.params();
    s.profile_block = std::move(block.bytes);
}

void add_centroid(FolderScan& s, std::uint32_t format, bool second = false, std::uint32_t points = 2) {
    ParamsSpec p;
    p.format_id = format;
    p.point_count = points;
    (second ? s.scan.second_block : s.scan.first_block) = p;
    s.centroid_block = format == 2 ? peak_block_format2(kFlightTimes, kCentroidIntensity)
                                   : peak_block_format3(kCentroidMz, kCentroidIntensity);
}

std::vector<double> profile_mz(const TofCalibration& cal, std::size_t n) {
    std::vector<double> mz;
    for (std::size_t i = 0; i < n; ++i) mz.push_back(cal.mz(kX0 + static_cast<double>(i) * kDx));
    return mz;
}

std::vector<float> floats(const std::vector<std::int64_t>& values) {
    return std::vector<float>(values.begin(), values.end());
}

std::vector<std::string> block_keys(const ExtraMap& extra) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : extra)
        if (key.starts_with("tarnwick.profile.") || key.starts_with("tarnwick.centroid.")) keys.push_back(key);
    return keys;
}

const std::vector<std::string> kProfileKeys = {
    "tarnwick.profile.byte_count", "tarnwick.profile.format_id", "tarnwick.profile.offset",
    "tarnwick.profile.point_count", "tarnwick.profile.uncompressed_byte_count"};
const std::vector<std::string> kCentroidKeys = {"tarnwick.centroid.byte_count", "tarnwick.centroid.format_id",
                                                "tarnwick.centroid.offset", "tarnwick.centroid.point_count"};
std::vector<std::string> both_keys() {
    std::vector<std::string> keys = kCentroidKeys;
    keys.insert(keys.end(), kProfileKeys.begin(), kProfileKeys.end());
    return keys;
}


std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// ---- the real acquisition ------------------------------------------------------------------------

TEST(SpectrumMagenta, ProfileSpectraMatchWhatTheInstrumentRecorded) {
    const Reader reader = open_ok(kMagenta);
    const auto& records = reader.msscan().records;
    ASSERT_EQ(records.size(), 3u);
    const std::vector<SpectrumItem> items = all_items(reader);
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(items[i].record) << items[i].error;
        const SpectrumRecord& s = *items[i].record;
        const raw::ScanRecord& r = records[i];
        EXPECT_EQ(s.index, i);
        EXPECT_EQ(s.scan_number, r.scan_id);
        EXPECT_EQ(s.native_id, "scanId=" + std::to_string(r.scan_id));
        EXPECT_EQ(s.ms_level, 1u);
        EXPECT_EQ(s.scan_mode, ScanMode::Profile);
        EXPECT_EQ(s.analyzer, Analyzer::Tofms);
        EXPECT_EQ(s.retention_time_sec, r.retention_time_min * 60.0);
        EXPECT_FALSE(s.precursor);
        ASSERT_EQ(s.mz.size(), r.profile_params->point_count);
        ASSERT_EQ(s.intensity.size(), s.mz.size());

        EXPECT_EQ(SpectrumRecord::effective_tic(s), *r.tic);
        double sum = 0.0;
        std::size_t top = 0;
        for (std::size_t k = 0; k < s.intensity.size(); ++k) {
            sum += s.intensity[k];
            if (s.intensity[k] > s.intensity[top]) top = k;
        }
        EXPECT_EQ(sum, *r.tic);
        EXPECT_EQ(s.intensity[top], *r.base_peak_intensity);
        EXPECT_NEAR(s.mz[top], *r.base_peak_mz, 1e-4);
        EXPECT_EQ(s.extra.at("tarnwick.calibration_id"), "2");
        EXPECT_EQ(s.extra.at("tarnwick.profile.point_count"), std::to_string(s.mz.size()));
    }
    EXPECT_EQ(reader.decode_failures(BlockKind::Profile), 0u);
}

TEST(SpectrumMagenta, ChromatogramsHoldTheRecordedValuesAsFloats) {
    const Reader reader = open_ok(kMagenta);
    const auto& records = reader.msscan().records;
    std::vector<float> times, tic, bpc;
    for (const auto& r : records) {
        times.push_back(static_cast<float>(r.retention_time_min * 60.0));
        tic.push_back(static_cast<float>(*r.tic));
        bpc.push_back(static_cast<float>(*r.base_peak_intensity));
    }
    auto sequence = reader.iter_chromatograms();
    EXPECT_EQ(sequence->remaining(), 2u);
    auto first = sequence->next();
    auto second = sequence->next();
    EXPECT_FALSE(sequence->next());
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ(**first, (ChromatogramRecord{0, "TIC", CvTerm{"MS:1000235", "total ion current chromatogram"},
                                           std::nullopt, std::nullopt, times, tic}));
    EXPECT_EQ(**second, (ChromatogramRecord{1, "BPC", CvTerm{"MS:1000628", "basepeak chromatogram"},
                                            std::nullopt, std::nullopt, times, bpc}));
    EXPECT_EQ(tic.size(), 3u);
}

// ---- which block gives the peaks -----------------------------------------------------------------

TEST(Spectrum, PeaksFromTheProfileBlockElseTheCentroidBlock) {
    const TofCalibration cal = entry2();
    std::vector<double> centroid_mz2;
    for (double t : kFlightTimes) centroid_mz2.push_back(cal.mz(t));
    const Bytes garbage(40, 0x5A);
    // What the profile decoder says about those bytes under the parameters of kProfile's block.
    const auto garbage_decoded =
        raw::decode_profile_block(garbage, run_length_block(kX0, kDx, kProfile).spectrum_params(), cal);
    ASSERT_FALSE(garbage_decoded);
    const std::string garbage_error = garbage_decoded.error().display();

    struct Case {
        std::string name;
        std::function<void(FolderSpec&, FolderScan&)> build;
        // Success: the scan mode, the peaks and the block keys of the extra map.
        ScanMode mode = ScanMode::Centroid;
        std::vector<double> mz;
        std::vector<float> intensity;
        std::vector<std::string> keys;
        // Failure: the block and the error's text after "scanId=7: {block} block: ".
        std::string error = "";
        BlockKind block = BlockKind::Profile;
    };
    const std::vector<Case> cases = {
        {"profile wins over centroid",
         [](FolderSpec&, FolderScan& s) { add_profile(s, kProfile); add_centroid(s, 2, true); },
         ScanMode::Profile, profile_mz(cal, kProfile.size()), floats(kProfile), both_keys()},
        {"an empty profile gives way to the centroid block",
         [](FolderSpec&, FolderScan& s) { add_profile(s, {}); add_centroid(s, 2, true); },
         ScanMode::Centroid, centroid_mz2, kCentroidIntensity, both_keys()},
        {"an empty profile alone is an empty profile spectrum",
         [](FolderSpec&, FolderScan& s) { add_profile(s, {}); }, ScanMode::Profile, {}, {}, kProfileKeys},
        {"no block: an empty centroid spectrum", [](FolderSpec&, FolderScan&) {}, ScanMode::Centroid, {}, {}, {}},
        {"centroid flight times through the calibration",
         [](FolderSpec&, FolderScan& s) { add_centroid(s, 2); }, ScanMode::Centroid, centroid_mz2,
         kCentroidIntensity, kCentroidKeys},
        {"centroid m/z as stored", [](FolderSpec&, FolderScan& s) { add_centroid(s, 3); }, ScanMode::Centroid,
         kCentroidMz, kCentroidIntensity, kCentroidKeys},
        {"m/z centroids need no calibration",
         [](FolderSpec&, FolderScan& s) { s.scan.calibration_id = 9; add_centroid(s, 3); }, ScanMode::Centroid,
         kCentroidMz, kCentroidIntensity, kCentroidKeys},
        // Failures.
        {"a broken profile block fails although the centroid block is fine",
         [garbage](FolderSpec&, FolderScan& s) {
             add_profile(s, kProfile);
             s.profile_block = garbage;
             add_centroid(s, 3, true);
         },
         ScanMode::Profile, {}, {}, {}, garbage_error, BlockKind::Profile},
        {"a profile block past the end of MSProfile.bin",
         [](FolderSpec&, FolderScan& s) {
             add_profile(s, kProfile);
             s.keep_params = true;
             s.scan.first_block->offset = 1000;
             s.scan.first_block->byte_count = 50;
         },
         ScanMode::Profile, {}, {}, {},
         "parse error: read_bytes: requested 50 bytes at offset 1000 but @acq/MSProfile.bin has only 0 "
         "bytes remaining",
         BlockKind::Profile},
        {"MSProfile.bin missing",
         [](FolderSpec& f, FolderScan& s) { add_profile(s, kProfile); f.write_profile_file = false; },
         ScanMode::Profile, {}, {}, {}, "I/O error: No such file or directory", BlockKind::Profile},
        {"MSPeak.bin missing",
         [](FolderSpec& f, FolderScan& s) { add_centroid(s, 2); f.write_peak_file = false; }, ScanMode::Centroid,
         {}, {}, {}, "I/O error: No such file or directory", BlockKind::Centroid},
        {"after an empty profile the centroid block is read",
         [](FolderSpec& f, FolderScan& s) { add_profile(s, {}); add_centroid(s, 3, true); f.write_peak_file = false; },
         ScanMode::Centroid, {}, {}, {}, "I/O error: No such file or directory", BlockKind::Centroid},
        {"a centroid block shorter than its peaks",
         [](FolderSpec&, FolderScan& s) { add_centroid(s, 2, false, 3); }, ScanMode::Centroid, {}, {}, {},
         "parse error: Truncated MSPeak.bin block", BlockKind::Centroid},
        // Without a calibration the profile block is not even read: MSProfile.bin is missing.
        {"a profile block without calibration",
         [](FolderSpec& f, FolderScan& s) {
             s.scan.calibration_id = 9;
             add_profile(s, kProfile);
             add_centroid(s, 3, true);
             f.write_profile_file = false;
         },
         ScanMode::Profile, {}, {}, {}, "parse error: profile block has no mass calibration", BlockKind::Profile},
        {"flight-time centroids without calibration",
         [](FolderSpec&, FolderScan& s) { s.scan.calibration_id = 9; add_centroid(s, 2); }, ScanMode::Centroid,
         {}, {}, {}, "parse error: Q-TOF centroid block has no mass calibration", BlockKind::Centroid},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path dir = tmp.path() / "run.d";
        FolderSpec spec = folder(284);
        FolderScan s = scan(7);
        c.build(spec, s);
        spec.scans.push_back(s);
        write_folder(dir, spec);
        const Reader reader = open_ok(dir);
        const raw::ScanRecord& record = reader.msscan().records.at(0);

        auto result = reader.spectrum(0, record, reader.analyzer());
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(result->scan_mode, c.mode);
            EXPECT_EQ(result->mz, c.mz);
            EXPECT_EQ(result->intensity, c.intensity);
            EXPECT_EQ(block_keys(result->extra), c.keys);
            EXPECT_EQ(reader.decode_failures(BlockKind::Profile) + reader.decode_failures(BlockKind::Centroid), 0u);
            continue;
        }
        std::string inner = c.error;
        if (auto at = inner.find("@acq"); at != std::string::npos) inner.replace(at, 4, (dir / "AcqData").string());
        const std::string block(tarnwick::block_name(c.block));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), tarnwick::Error::Kind::Scan);
        EXPECT_EQ(result.error().scan_id(), 7u);
        EXPECT_EQ(result.error().block(), block);
        EXPECT_EQ(result.error().display(), "scanId=7: " + block + " block: " + inner);
        // Through the sequence the same failure is a Vendor error item.
        auto items = all_items(reader);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].error, "vendor parser error: scanId=7: " + block + " block: " + inner);
        EXPECT_EQ(reader.decode_failures(c.block), 2u);
        EXPECT_EQ(reader.decode_failures(c.block == BlockKind::Profile ? BlockKind::Centroid : BlockKind::Profile), 0u);
    }
}

TEST(Spectrum, RecordsThatNoFileHolds) {
    // Records built by hand reach states the scan index never produces.
    TempDir tmp;
    FolderSpec spec = folder(196);
    FolderScan s = scan(3);
    add_centroid(s, 3);
    spec.scans.push_back(s);
    write_folder(tmp.path() / "run.d", spec);
    const Reader reader = open_ok(tmp.path() / "run.d");
    raw::ScanRecord record = reader.msscan().records.at(0);

    // A triple-quadrupole scan with both blocks: the profile block fails for want of a
    // calibration, and the good centroid block is not tried.
    record.profile_params = raw::SpectrumParams{1, 0, 24, 2, 40};
    auto no_cal = reader.spectrum(0, record, Analyzer::Tqms);
    ASSERT_FALSE(no_cal);
    EXPECT_EQ(no_cal.error().display(), "scanId=3: profile block: parse error: profile block has no mass calibration");

    // An MS2 record with neither MRM channel nor target m/z still has a precursor.
    raw::ScanRecord ms2;
    ms2.scan_id = 4;
    ms2.ms_level = 2;
    auto plain = reader.spectrum(0, ms2, Analyzer::Tqms);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->precursor, Precursor{});
    EXPECT_FALSE(plain->precursor->ce_is_nce);
    EXPECT_TRUE(plain->extra.empty());

    // Profile parameters without an uncompressed size cannot be decoded.
    TempDir qtof_tmp;
    FolderSpec qtof = folder(220);
    FolderScan q = scan(5);
    add_profile(q, kProfile);
    qtof.scans.push_back(q);
    write_folder(qtof_tmp.path() / "run.d", qtof);
    const Reader qreader = open_ok(qtof_tmp.path() / "run.d");
    raw::ScanRecord no_size = qreader.msscan().records.at(0);
    no_size.profile_params->uncompressed_byte_count.reset();
    auto missing = qreader.spectrum(0, no_size, Analyzer::Tofms);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "scanId=5: profile block: parse error: Missing UncompressedByteCount for profile block");
    // An index past the calibrations has no calibration.
    auto beyond = qreader.spectrum(1, qreader.msscan().records.at(0), Analyzer::Tofms);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().display(), "scanId=5: profile block: parse error: profile block has no mass calibration");
}

// ---- the record's fields --------------------------------------------------------------------------

TEST(Spectrum, FieldsAndExtraMapFromTheScanRecord) {
    struct Case {
        std::string name;
        std::uint32_t stride;
        std::function<void(ScanSpec&)> set;
        std::function<void(SpectrumRecord&)> expect;  // changes to the base record below
    };
    // The base: scan 101, MS1, polarity 0, 1.5 minutes, no blocks, Q-TOF layout.
    auto base = [](std::uint32_t stride) {
        SpectrumRecord r;
        r.index = 0;
        r.scan_number = 101;
        r.native_id = "scanId=101";
        r.ms_level = 1;
        r.polarity = Polarity::Positive;
        r.scan_mode = ScanMode::Centroid;
        r.analyzer = raw::is_qtof_stride(stride) ? Analyzer::Tofms : Analyzer::Tqms;
        r.retention_time_sec = 90.0;
        if (raw::is_qtof_stride(stride)) {
            r.reported_total_ion_current = 5000.0;
            r.reported_base_peak_mz = 500.5;
            r.reported_base_peak_intensity = 77.0;
            r.extra["tarnwick.calibration_id"] = "2";
        }
        return r;
    };
    const std::vector<Case> cases = {
        {"recorded values", 220, [](ScanSpec&) {}, [](SpectrumRecord&) {}},
        {"polarity 1 is negative", 220, [](ScanSpec& s) { s.ion_polarity = 1; },
         [](SpectrumRecord& r) { r.polarity = Polarity::Negative; }},
        {"polarity 2 is unset and kept", 220, [](ScanSpec& s) { s.ion_polarity = 2; },
         [](SpectrumRecord& r) { r.polarity.reset(); r.extra["tarnwick.ion_polarity"] = "2"; }},
        {"polarity -1", 216, [](ScanSpec& s) { s.ion_polarity = -1; },
         [](SpectrumRecord& r) { r.polarity.reset(); r.extra["tarnwick.ion_polarity"] = "-1"; }},
        {"negative calibration ID", 220, [](ScanSpec& s) { s.calibration_id = -5; },
         [](SpectrumRecord& r) { r.extra["tarnwick.calibration_id"] = "-5"; }},
        {"MS2 with target m/z and collision energy", 220,
         [](ScanSpec& s) { s.ms_level = 2; s.target_mz = 500.25; s.collision_energy = 20.0; },
         [](SpectrumRecord& r) {
             r.ms_level = 2;
             Precursor p;
             p.target_mz = 500.25;
             p.collision_energy = 20.0;
             r.precursor = p;
         }},
        {"MS3 has a precursor too", 220, [](ScanSpec& s) { s.ms_level = 3; },
         [](SpectrumRecord& r) {
             r.ms_level = 3;
             Precursor p;
             p.target_mz = 0.0;
             p.collision_energy = 0.0;
             r.precursor = p;
         }},
        {"scan range of the 284-byte layout", 284, [](ScanSpec& s) { s.min_x = 100.0; s.max_x = 1700.0; },
         [](SpectrumRecord& r) { r.low_mz = 100.0; r.high_mz = 1700.0; }},
        {"MRM channel of an MS2 scan", 196, [](ScanSpec& s) { s.ms_level = 2; s.mrm_channel_id = 12; },
         [](SpectrumRecord& r) {
             r.ms_level = 2;
             Precursor p;
             p.precursor_native_id = "mrm_channel=12";
             r.precursor = p;
             r.extra["tarnwick.mrm_channel_id"] = "12";
         }},
        {"MS level 0, 16-bit polarity", 186, [](ScanSpec& s) { s.ms_level = 0; s.ion_polarity = 0xFFFF; },
         [](SpectrumRecord& r) {
             r.ms_level = 0;
             r.polarity.reset();
             r.extra["tarnwick.ion_polarity"] = "-1";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        FolderSpec spec = folder(c.stride);
        FolderScan s = scan(101);
        s.scan.retention_time_min = 1.5;
        s.scan.tic = 5000.0;
        s.scan.base_peak_mz = 500.5;
        s.scan.base_peak_intensity = 77.0;
        c.set(s.scan);
        spec.scans.push_back(s);
        write_folder(tmp.path() / "run.d", spec);
        const Reader reader = open_ok(tmp.path() / "run.d");
        SpectrumRecord expected = base(c.stride);
        if (!raw::is_qtof_stride(c.stride)) expected.extra["tarnwick.mrm_channel_id"] = "0";
        c.expect(expected);
        const auto items = all_items(reader);
        ASSERT_EQ(items.size(), 1u);
        ASSERT_TRUE(items[0].record) << items[0].error;
        EXPECT_EQ(*items[0].record, expected);
    }
}

TEST(Spectrum, ExtraMapOfAScanWithBothBlocks) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    FolderSpec spec = folder(284);
    FolderScan s = scan(42);
    add_profile(s, kProfile);
    add_centroid(s, 2, true);
    s.scan.ion_polarity = 3;
    // The profile block lies at 4096, behind other data.
    s.keep_params = true;
    s.scan.first_block->offset = 4096;
    s.scan.first_block->byte_count = static_cast<std::uint32_t>(s.profile_block->size());
    s.scan.second_block->offset = 0;
    s.scan.second_block->byte_count = 24;
    spec.scans.push_back(s);
    spec.write_profile_file = false;
    write_folder(dir, spec);
    Bytes profile_file(4096, 0xEE);
    profile_file.insert(profile_file.end(), s.profile_block->begin(), s.profile_block->end());
    write_file(dir / "AcqData" / "MSProfile.bin", profile_file);

    Reader reader = open_ok(dir);
    auto items = all_items(reader);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0].record) << items[0].error;
    const ExtraMap expected = {
        {"tarnwick.calibration_id", "2"},
        {"tarnwick.centroid.byte_count", "24"},
        {"tarnwick.centroid.format_id", "2"},
        {"tarnwick.centroid.offset", "0"},
        {"tarnwick.centroid.point_count", "2"},
        {"tarnwick.ion_polarity", "3"},
        {"tarnwick.profile.byte_count", std::to_string(s.profile_block->size())},
        {"tarnwick.profile.format_id", "1"},
        {"tarnwick.profile.offset", "4096"},
        {"tarnwick.profile.point_count", "10"},
        {"tarnwick.profile.uncompressed_byte_count", "56"},
    };
    EXPECT_EQ(items[0].record->extra, expected);
    EXPECT_EQ(items[0].record->scan_mode, ScanMode::Profile);
}

// ---- failures: counted, logged once per block kind, passed on in place -------------------------------

// Scans 1 and 2: broken profile blocks; 3: fine; 4 and 5: broken centroid blocks.
void write_failing_folder(const fs::path& dir) {
    FolderSpec spec = folder(220);
    for (std::uint32_t id = 1; id <= 5; ++id) {
        FolderScan s = scan(id);
        if (id <= 3) add_profile(s, kProfile);
        if (id <= 2) s.profile_block = Bytes(40, 0x5A);
        if (id >= 4) add_centroid(s, 3, false, 3);
        spec.scans.push_back(s);
    }
    write_folder(dir, spec);
}

TEST(Spectrum, FirstFailureOfEachBlockKindIsAWarningTheRestDebug) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    write_failing_folder(dir);
    const Reader reader = open_ok(dir);
    // The profile decoder's message for the broken block.
    const raw::ScanRecord& r1 = reader.msscan().records[0];
    auto bytes = raw::read_bytes(reader.profile_path(), r1.profile_params->offset, r1.profile_params->byte_count);
    const std::string broken = raw::decode_profile_block(*bytes, *r1.profile_params, entry2()).error().display();
    const std::string truncated = "parse error: Truncated MSPeak.bin block";

    LogCapture capture(Level::Trace);
    const auto first = all_items(reader);
    const auto second = all_items(reader);
    const Logs logs = capture.take();

    const std::string further = " (further profile failures in this bundle are logged at debug level)";
    const std::string further_c = " (further centroid failures in this bundle are logged at debug level)";
    const Logs expected = {
        warn("run.d: profile block for scanId=1 failed to decode: " + broken + further),
        debug("run.d: profile block for scanId=2 failed to decode: " + broken),
        warn("run.d: centroid block for scanId=4 failed to decode: " + truncated + further_c),
        debug("run.d: centroid block for scanId=5 failed to decode: " + truncated),
        // A second pass counts again, but warns no more.
        debug("run.d: profile block for scanId=1 failed to decode: " + broken),
        debug("run.d: profile block for scanId=2 failed to decode: " + broken),
        debug("run.d: centroid block for scanId=4 failed to decode: " + truncated),
        debug("run.d: centroid block for scanId=5 failed to decode: " + truncated),
    };
    EXPECT_EQ(logs, expected);
    EXPECT_EQ(reader.decode_failures(BlockKind::Profile), 4u);
    EXPECT_EQ(reader.decode_failures(BlockKind::Centroid), 4u);
    EXPECT_EQ(first, second);
}

TEST(Spectrum, DisabledLevelsChangeNeitherCountsNorResults) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    write_failing_folder(dir);

    auto run = [&dir](Level level, Logs& logs) {
        LogCapture capture(level);
        const Reader reader = open_ok(dir);
        auto items = all_items(reader);
        auto more = all_items(reader);
        items.insert(items.end(), more.begin(), more.end());
        logs = capture.take();
        return std::make_tuple(items, reader.decode_failures(BlockKind::Profile),
                               reader.decode_failures(BlockKind::Centroid));
    };
    Logs at_off, at_warn, at_trace;
    const auto off = run(Level::Off, at_off);
    const auto warned = run(Level::Warn, at_warn);
    const auto traced = run(Level::Trace, at_trace);
    EXPECT_EQ(off, traced);
    EXPECT_EQ(warned, traced);
    EXPECT_EQ(std::get<1>(off), 4u);
    EXPECT_EQ(std::get<2>(off), 4u);
    EXPECT_TRUE(at_off.empty());
    ASSERT_EQ(at_warn.size(), 2u);
    EXPECT_EQ(at_trace.size(), 1u + 8u);  // the information record about MSMassCal.bin, then the spectra
    EXPECT_EQ(at_warn[0], at_trace[1]);
    EXPECT_EQ(at_warn[1], at_trace[3]);
}

// ---- iteration -------------------------------------------------------------------------------------

TEST(IterSpectra, OneItemPerScanInOrderErrorsInPlace) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    FolderSpec spec = folder(220);
    for (std::uint32_t id = 10; id < 15; ++id) {
        FolderScan s = scan(id);
        add_profile(s, kProfile);
        if (id == 12) s.scan.calibration_id = 99;
        spec.scans.push_back(s);
    }
    write_folder(dir, spec);
    const Reader reader = open_ok(dir);
    auto sequence = reader.iter_spectra();
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sequence->remaining(), 5 - i);
        auto item = sequence->next();
        ASSERT_TRUE(item);
        if (i == 2) {
            ASSERT_FALSE(*item);
            EXPECT_EQ(item->error().kind(), fenbrook_core::Error::Kind::Vendor);
            EXPECT_EQ(item->error().display(),
                      "vendor parser error: scanId=12: profile block: parse error: profile block has no mass "
                      "calibration");
        } else {
            ASSERT_TRUE(*item) << item->error().display();
            EXPECT_EQ((*item)->index, i);
            EXPECT_EQ((*item)->scan_number, 10 + i);
            EXPECT_EQ((*item)->intensity, floats(kProfile));
        }
    }
    EXPECT_EQ(sequence->remaining(), 0u);
    EXPECT_FALSE(sequence->next());
    EXPECT_FALSE(sequence->next());
}

// ---- run metadata ----------------------------------------------------------------------------------

TEST(RunMetadata, TermsScanIndexKeysDeviceAndAcquisitionTime) {
    struct Case {
        std::string name;
        std::optional<std::string> devices;
        std::optional<std::string> contents;
        std::uint32_t header_size;
        CvTerm instrument;
        ExtraMap extra;
        std::optional<std::string> start;
    };
    const CvTerm qtof{"MS:1000461", "Agilent Q-TOF"};
    const std::vector<Case> cases = {
        {"neither file", std::nullopt, std::nullopt, 92, qtof,
         {{"tarnwick.msscan_header_size", "92"}, {"tarnwick.msscan_stride", "220"}}, std::nullopt},
        {"device and acquisition time", devices_xml({DeviceSpec{" QTOF\n", "G6530B"}}),
         contents_xml("\n  2026-03-14T09:26:53.5+01:00 \t"), 100, CvTerm{"MS:1002787", "6530B Q-TOF LC/MS"},
         {{"tarnwick.device_model", "G6530B"},
          {"tarnwick.device_name", "QTOF"},
          {"tarnwick.msscan_header_size", "100"},
          {"tarnwick.msscan_stride", "220"}},
         "2026-03-14T09:26:53.5+01:00"},
        {"Contents.xml without AcquiredTime", std::nullopt, contents_xml(std::nullopt), 92, qtof,
         {{"tarnwick.msscan_header_size", "92"}, {"tarnwick.msscan_stride", "220"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        FolderSpec spec = folder(220);
        spec.scans.push_back(scan(1));
        spec.global_header_size = c.header_size;
        spec.devices_xml = c.devices;
        spec.contents_xml = c.contents;
        write_folder(tmp.path() / "run.d", spec);
        const Reader reader = open_ok(tmp.path() / "run.d");
        RunMetadata expected = RunMetadata::create(
            "run.d", CvTerm{"MS:1001509", "Agilent MassHunter format"},
            CvTerm{"MS:1001508", "Agilent MassHunter nativeID format"}, c.instrument, "tarnwick",
            std::string(tarnwick::kSoftwareVersion));
        expected.start_timestamp = c.start;
        expected.extra = c.extra;
        EXPECT_EQ(reader.run_metadata(), expected);
    }
}

// ---- chromatograms ---------------------------------------------------------------------------------

TEST(Chromatograms, TicAndBasePeakOfTheMs1Scans) {
    struct Case {
        std::string name;
        std::uint32_t stride;
        std::vector<FolderScan> scans;
        std::vector<float> times, tic, bpc;  // all empty: no chromatograms
        std::string error;                   // a single error item instead
    };
    auto ms = [](std::uint32_t id, std::uint16_t level, double minutes, double tic, double bpi) {
        FolderScan s = scan(id, level);
        s.scan.retention_time_min = minutes;
        s.scan.tic = tic;
        s.scan.base_peak_intensity = bpi;
        s.scan.base_peak_mz = 400.0;
        return s;
    };
    auto with_centroid = [](FolderScan s) {
        ParamsSpec p;
        p.format_id = 3;
        p.point_count = 4;
        s.scan.first_block = p;
        s.centroid_block = peak_block_format3(std::vector<double>{100, 200, 300, 400},
                                              std::vector<float>{3, 9, 9, 2});
        return s;
    };
    auto uncalibrated_profile = [](FolderScan s) {
        s.scan.calibration_id = 42;
        add_profile(s, kProfile);
        return s;
    };
    const double odd_minutes = 1234.5678 / 60.0;
    const std::vector<Case> cases = {
        {"only MS2 scans", 220, {ms(1, 2, 1, 5, 5), ms(2, 2, 2, 5, 5)}, {}, {}, {}, ""},
        {"only MS level 0", 196, {ms(1, 0, 1, 5, 5)}, {}, {}, {}, ""},
        {"one MS1 scan", 220, {ms(1, 1, 1.0, 1000, 77)}, {60}, {1000}, {77}, ""},
        {"MS2 scans add no point", 220, {ms(1, 1, 0.5, 10, 3), ms(2, 2, 0.75, 99, 99), ms(3, 1, 1.0, 20, 4)},
         {30, 60}, {10, 20}, {3, 4}, ""},
        {"recorded values win over the peaks", 220, {with_centroid(ms(1, 1, 1, 1234, 77))}, {60}, {1234}, {77}, ""},
        {"without recorded values the peaks decide", 196, {with_centroid(ms(1, 1, 1, 0, 0))}, {60}, {23}, {9}, ""},
        {"no peaks and nothing recorded", 196, {ms(1, 1, 1, 0, 0)}, {60}, {-0.0f}, {0}, ""},
        {"values are rounded to float", 220, {ms(1, 1, odd_minutes, 16777217.0, 0.1)},
         {static_cast<float>(odd_minutes * 60.0)}, {16777216.0f}, {0.1f}, ""},
        {"a failing MS2 scan replaces everything", 220,
         {ms(1, 1, 1, 10, 3), uncalibrated_profile(ms(2, 2, 2, 5, 5)), ms(3, 1, 3, 20, 4)}, {}, {}, {},
         "vendor parser error: scanId=2: profile block: parse error: profile block has no mass calibration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        FolderSpec spec = folder(c.stride);
        spec.scans = c.scans;
        write_folder(tmp.path() / "run.d", spec);
        const Reader reader = open_ok(tmp.path() / "run.d");
        auto sequence = reader.iter_chromatograms();
        std::vector<fenbrook_core::ChromatogramSequence::Item> items;
        const std::size_t announced = sequence->remaining();
        while (auto item = sequence->next()) items.push_back(std::move(*item));
        EXPECT_EQ(announced, items.size());
        if (!c.error.empty()) {
            ASSERT_EQ(items.size(), 1u);
            ASSERT_FALSE(items[0]);
            EXPECT_EQ(items[0].error().display(), c.error);
            continue;
        }
        if (c.times.empty()) {
            EXPECT_TRUE(items.empty());
            continue;
        }
        ASSERT_EQ(items.size(), 2u);
        ASSERT_TRUE(items[0] && items[1]);
        EXPECT_EQ(*items[0], (ChromatogramRecord{0, "TIC", CvTerm{"MS:1000235", "total ion current chromatogram"},
                                                 std::nullopt, std::nullopt, c.times, c.tic}));
        EXPECT_EQ(*items[1], (ChromatogramRecord{1, "BPC", CvTerm{"MS:1000628", "basepeak chromatogram"},
                                                 std::nullopt, std::nullopt, c.times, c.bpc}));
        for (std::size_t i = 0; i < c.tic.size(); ++i)
            EXPECT_EQ(std::signbit(items[0]->intensity[i]), std::signbit(c.tic[i])) << i;
    }
}

// ---- resources --------------------------------------------------------------------------------------

TEST(Reader, HoldsNoOpenFileBetweenCalls) {
    TempDir tmp;
    write_failing_folder(tmp.path() / "run.d");
    const std::size_t before = open_descriptors();
    {
        const Reader magenta = open_ok(kMagenta);
        const Reader failing = open_ok(tmp.path() / "run.d");
        EXPECT_EQ(open_descriptors(), before);
        const auto items = all_items(magenta);
        const auto failed = all_items(failing);
        EXPECT_TRUE(items.at(2).record);
        EXPECT_FALSE(failed.at(0).record);
        EXPECT_EQ(open_descriptors(), before);
        auto chromatograms = magenta.iter_chromatograms();
        (void)magenta.run_metadata();
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
