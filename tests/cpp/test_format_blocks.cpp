// Blocks decoded by their entry in the header's format table: uncompressed axis arrays in every
// data type, sampled profiles on a flight-time or an m/z axis, the codes that are refused; and
// what a folder's formats decide when it is opened (block slots, calibrations, analyzer and
// instrument).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/raw/spectrum_block.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/items.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using fenbrook_core::Analyzer;
using fenbrook_core::CvTerm;
using fenbrook_core::ScanMode;
using raw::FormatAxis;
using raw::SpectrumFormat;
using raw::SpectrumParams;
using raw::TofCalibration;
using namespace tarnwick_fixture;
using tarnwick::cat;

// No correction: m/z = (A·(t − T0))².
TofCalibration plain_calibration() {
    return TofCalibration::from_coefficients(std::vector<double>{0.5, 10.0, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
                                             raw::CalibrationSource::DefaultMassCal)
        .value();
}

SpectrumFormat format(std::uint32_t compression, std::vector<FormatAxis> axes, std::uint32_t kind = 3) {
    return SpectrumFormat{1, kind, compression, 8, std::move(axes)};
}

FormatAxis axis(std::uint32_t unit, std::uint32_t data_type) { return FormatAxis{1, unit, 1.0, data_type, 2}; }

SpectrumParams params(std::uint32_t points, std::optional<std::uint32_t> uncompressed = std::nullopt) {
    return SpectrumParams{1, 0, 0, points, uncompressed};
}

// ---- decoding ----------------------------------------------------------------------------------

TEST(FormatBlocks, UncompressedArraysInEveryDataType) {
    const TofCalibration cal = plain_calibration();
    struct Case {
        std::string name;
        std::vector<FormatAxis> axes;
        std::vector<std::vector<double>> values;
        std::vector<double> mz;
        std::vector<float> intensity;
    };
    const std::vector<Case> cases = {
        {"m/z f64, abundance f64 (GC/MS)", {axis(5, 6), axis(15, 6)}, {{130.99, 202.0}, {10242.948, 3.25}},
         {130.99, 202.0}, {10242.948f, 3.25f}},
        {"flight time f64, intensity f32 (LC centroids)", {axis(7, 6), axis(15, 5)}, {{20.0, 30.0}, {1.5f, 7.0f}},
         {25.0, 100.0}, {1.5f, 7.0f}},
        {"m/z f32 and three f64 (ICP-MS): the first after X is the intensity",
         {axis(5, 5), axis(8, 6), axis(41, 6), axis(40, 6)},
         {{1.0, 2.0}, {100.5, 7.25}, {9, 9}, {8, 8}},
         {1.0, 2.0},
         {100.5f, 7.25f}},
        {"int32 intensities", {axis(5, 6), axis(15, 3)}, {{50.0}, {16777217}}, {50.0}, {16777216.0f}},
        {"no points", {axis(7, 6), axis(15, 5)}, {{}, {}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes block = axis_arrays_bytes(
            [&] {
                std::vector<AxisSpec> specs;
                for (const FormatAxis& a : c.axes) specs.push_back({a.unit, a.data_type});
                return specs;
            }(),
            c.values);
        auto peaks = raw::decode_format_block(block, params(static_cast<std::uint32_t>(c.mz.size())),
                                              format(0, c.axes), &cal);
        ASSERT_TRUE(peaks) << peaks.error().display();
        EXPECT_EQ(peaks->mz, c.mz);
        EXPECT_EQ(peaks->intensity, c.intensity);
    }
}

TEST(FormatBlocks, SampledProfilesOnFlightTimeAndOnMz) {
    const TofCalibration cal = plain_calibration();
    const std::vector<std::int64_t> values = {0, 4, 9};
    const ProfileBlock rle = run_length_block(20.0, 2.0, values);
    const ProfileBlock lzf = lzf_profile_block(20.0, 2.0, std::vector<std::int32_t>{0, 4, 9});
    const std::vector<float> intensity = {0.0f, 4.0f, 9.0f};

    auto flight = raw::decode_format_block(rle.bytes, params(3, 28), format(4096, {axis(7, 6), axis(15, 3)}, 2), &cal);
    ASSERT_TRUE(flight) << flight.error().display();
    EXPECT_EQ(flight->mz, (std::vector<double>{25.0, 36.0, 49.0}));
    EXPECT_EQ(flight->intensity, intensity);

    // An m/z axis needs no calibration and is taken as sampled.
    auto mz = raw::decode_format_block(lzf.bytes, params(3, lzf.uncompressed_byte_count),
                                       format(512, {axis(5, 6), axis(15, 3)}, 2), nullptr);
    ASSERT_TRUE(mz) << mz.error().display();
    EXPECT_EQ(mz->mz, (std::vector<double>{20.0, 22.0, 24.0}));
    EXPECT_EQ(mz->intensity, intensity);

    // The table's compression decides the form: a run-length format without the marker fails
    // instead of being read as LZF, and the reverse.
    auto not_rle = raw::decode_format_block(lzf.bytes, params(3, 28), format(4096, {axis(7, 6), axis(15, 3)}, 2), &cal);
    ASSERT_FALSE(not_rle);
    EXPECT_EQ(not_rle.error().display(), "parse error: run-length profile stream has no marker");
    auto not_lzf = raw::decode_format_block(rle.bytes, params(3, 28), format(512, {axis(7, 6), axis(15, 3)}, 2), &cal);
    ASSERT_FALSE(not_lzf);
}

// Every form the table can state, written by the fixture writer from the same description: X
// sampled (its axis header) or explicit, each data type on each axis, each compression.
TEST(FormatBlocks, EveryCombinationOfFormAndDataTypeAndCompression) {
    const TofCalibration cal = plain_calibration();
    const SampledAxisSpec axis_header{100.0, static_cast<double>(0.1f)};
    const std::vector<double> counts = {0, 7, 16777217, 2};  // 2^24 + 1 rounds in a float
    const std::vector<double> x = {20.0, 21.5, 30.0, 31.0};
    for (const std::uint32_t compression : {0u, 512u, 4096u}) {
        for (const std::uint32_t form : {3u, 2u}) {
            for (const std::uint32_t x_type : {6u, 5u, 3u}) {
                for (const std::uint32_t y_type : {3u, 5u, 6u}) {
                    for (const std::uint32_t unit : {5u, 7u}) {
                        const bool sampled = form == 3;
                        // The compressed forms are sampled f64 profiles; run-length holds integers.
                        if (compression != 0 && (!sampled || x_type != 6)) continue;
                        if (compression == 4096 && y_type != 3) continue;
                        if (sampled && x_type != 6) continue;
                        SCOPED_TRACE(cat("compression ", compression, ", w5 ", form, ", X type ", x_type,
                                         ", Y type ", y_type, ", X unit ", unit));
                        const FormatSpec spec{1, 2, compression, 1,
                                              {AxisSpec{unit, x_type, 1.0, form}, AxisSpec{15, y_type, 1.0, 2},
                                               AxisSpec{41, 6, 1.0, 2}}};
                        std::vector<std::vector<double>> values;
                        if (!sampled) values.push_back(x);
                        values.push_back(counts);
                        if (compression != 4096) values.push_back({1, 2, 3, 4});
                        const FormatBlock block = format_block(spec, sampled ? std::optional(axis_header) : std::nullopt, values);
                        SpectrumFormat f{1, 2, compression, 1, {}};
                        for (const AxisSpec& a : spec.axes) f.axes.push_back(FormatAxis{1, a.unit, 1.0, a.data_type, a.w5});
                        auto peaks = raw::decode_format_block(block.bytes, params(4, block.uncompressed_byte_count), f, &cal);
                        ASSERT_TRUE(peaks) << peaks.error().display();
                        std::vector<double> want_mz;
                        for (std::size_t i = 0; i < 4; ++i) {
                            const double stored = sampled ? static_cast<double>(i) * axis_header.dx + axis_header.x0
                                                  : x_type == 5 ? static_cast<double>(static_cast<float>(x[i]))
                                                  : x_type == 3 ? static_cast<double>(static_cast<std::int32_t>(x[i]))
                                                                : x[i];
                            want_mz.push_back(unit == 7 ? cal.mz(stored) : stored);
                        }
                        EXPECT_EQ(peaks->mz, want_mz);
                        EXPECT_EQ(peaks->intensity, (std::vector<float>{0.0f, 7.0f, 16777216.0f, 2.0f}));
                    }
                }
            }
        }
    }
}

// The triple quadrupole's profile: an m/z axis header and f32 intensities, nothing more.
TEST(FormatBlocks, ASampledMzAxisIsIndexTimesStepPlusStart) {
    const SpectrumFormat f = format(0, {FormatAxis{1, 5, 1.0, 6, 3}, axis(15, 5)}, 2);
    const double dx = static_cast<double>(0.1f);
    std::vector<double> intensities(5121);
    for (std::size_t i = 0; i < intensities.size(); ++i) intensities[i] = static_cast<double>(i % 97);
    const FormatBlock block =
        format_block(FormatSpec{2, 2, 0, 1, {AxisSpec{5, 6, 1.0, 3}, AxisSpec{15, 5, 1.0, 2}}},
                     SampledAxisSpec{100.0, dx}, {intensities});
    ASSERT_EQ(block.bytes.size(), 20500u);
    auto peaks = raw::decode_format_block(block.bytes, params(5121), f, nullptr);
    ASSERT_TRUE(peaks) << peaks.error().display();
    ASSERT_EQ(peaks->mz.size(), 5121u);
    for (std::size_t i = 0; i < 5121; ++i) ASSERT_EQ(peaks->mz[i], static_cast<double>(i) * dx + 100.0) << i;
    EXPECT_EQ(peaks->intensity[96], 96.0f);
    // The same points from the block without its last byte are refused, not shortened.
    auto cut = raw::decode_format_block(std::span(block.bytes).first(20499), params(5121), f, nullptr);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().display(), "parse error: spectrum format 1 block of 20499 bytes is too short for its "
                                     "16-byte axis header and 5121 points of 4 bytes");
    // No points need no header.
    auto empty = raw::decode_format_block({}, params(0), f, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->mz.empty());
    // An axis header that cannot be an axis.
    Bytes bad = block.bytes;
    poke<double>(bad, 8, -0.1);
    auto invalid = raw::decode_format_block(bad, params(5121), f, nullptr);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "parse error: invalid profile axis: x0=100, dx=-0.1");
}

TEST(FormatBlocks, RefusedCodesAndShortBlocksNameTheFormat) {
    const TofCalibration cal = plain_calibration();
    const Bytes block = axis_arrays_bytes({{5, 6}, {15, 6}}, {{1.0, 2.0}, {3.0, 4.0}});
    struct Case {
        std::string name;
        SpectrumFormat format;
        SpectrumParams params;
        const TofCalibration* calibration;
        std::string message;
    };
    SpectrumFormat scaled = format(0, {axis(5, 6), axis(15, 6)});
    scaled.axes[1].scale = 0.5;
    const std::vector<Case> cases = {
        {"file kind", format(0, {axis(5, 6), axis(15, 6)}, 4), params(2), &cal,
         "parse error: spectrum format 1 has data file kind 4, which is not understood"},
        {"compression", format(7, {axis(5, 6), axis(15, 6)}), params(2), &cal,
         "parse error: spectrum format 1 has compression 7, which is not understood"},
        {"one axis", format(0, {axis(5, 6)}), params(2), &cal,
         "parse error: spectrum format 1 has 1 axes; an X axis and an intensity axis are needed"},
        {"data type", format(0, {axis(5, 6), axis(15, 6), axis(8, 9)}), params(2), &cal,
         "parse error: spectrum format 1 axis 3 has data type 9, which is not understood"},
        {"X unit", format(0, {axis(3, 6), axis(15, 6)}), params(2), &cal,
         "parse error: spectrum format 1 has an X axis of unit 3, which is not understood"},
        {"scale", scaled, params(2), &cal, "parse error: spectrum format 1 axis 2 has scale 0.5; only 1 is understood"},
        {"compressed float intensities", format(4096, {axis(7, 6), axis(15, 5)}, 2), params(2), &cal,
         "parse error: spectrum format 1 compresses a profile whose axes are not float64 X and int32 intensity"},
        {"flight time without a calibration", format(0, {axis(7, 6), axis(15, 6)}), params(2), nullptr,
         "parse error: spectrum format 1 has a flight-time axis and the scan has no mass calibration"},
        {"too short", format(0, {axis(5, 6), axis(15, 6)}), params(3), &cal,
         "parse error: spectrum format 1 block of 32 bytes is too short for 3 points of 16 bytes"},
        {"absurd point count", format(0, {axis(5, 6), axis(15, 6)}), params(0xFFFFFFFFu), &cal,
         "parse error: spectrum format 1 block of 32 bytes is too short for 4294967295 points of 16 bytes"},
        {"LZF without its size", format(512, {axis(7, 6), axis(15, 3)}, 2), params(2), &cal,
         "parse error: Missing UncompressedByteCount for profile block"},
        {"form", format(0, {FormatAxis{1, 5, 1.0, 6, 4}, axis(15, 6)}), params(2), &cal,
         "parse error: spectrum format 1 axis 1 has form (w5) 4, which is not understood"},
        {"form of an intensity axis", format(0, {axis(5, 6), FormatAxis{1, 15, 1.0, 6, 0}}), params(2), &cal,
         "parse error: spectrum format 1 axis 2 has form (w5) 0, which is not understood"},
        {"a sampled intensity axis", format(0, {axis(5, 6), FormatAxis{1, 15, 1.0, 6, 3}}), params(2), &cal,
         "parse error: spectrum format 1 axis 2 is sampled (w5 3); only the X axis can be"},
        {"a sampled float32 X axis", format(0, {FormatAxis{1, 5, 1.0, 5, 3}, axis(15, 6)}), params(2), &cal,
         "parse error: spectrum format 1 has a sampled X axis of data type 5; only float64 (6) is understood"},
        {"LZF too small for float64 intensities", format(512, {axis(5, 6), axis(15, 6)}, 2), params(2, 28), &cal,
         "parse error: UncompressedByteCount 28 too short for 2 points (needs 32)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peaks = raw::decode_format_block(block, c.params, c.format, c.calibration);
        ASSERT_FALSE(peaks);
        EXPECT_EQ(peaks.error().display(), c.message);
    }
}

// ---- what the formats decide for a folder ----------------------------------------------------

// A GC/MS single-quadrupole folder: format 1 is a centroid format in MSPeak.bin with m/z and
// abundance as f64; a SIM scan of two ions and a full scan of three.
SchemaFolderSpec quadrupole_folder() {
    SchemaFolderSpec spec;
    spec.xsd = quadrupole_xsd();
    spec.formats = {FormatSpec{1, 3, 0, 8, {AxisSpec{5, 6}, AxisSpec{15, 6}}}};
    const std::vector<std::vector<std::vector<double>>> scans = {{{130.99, 202.0}, {10242.9, 1155.7}},
                                                                 {{100.0, 150.5, 299.0}, {5.0, 18704.5, 7.0}}};
    for (std::size_t i = 0; i < scans.size(); ++i) {
        SchemaScan scan;
        scan.values = {{"ScanID", 1 + static_cast<double>(i)}, {"ScanTime", 3.0 + i}, {"MSLevel", 1}};
        scan.blocks = {{{{"SpectrumFormatID", 1}, {"PointCount", static_cast<double>(scans[i][0].size())}},
                        axis_arrays_bytes(spec.formats[0].axes, scans[i])}};
        spec.scans.push_back(scan);
    }
    spec.files.default_mass_cal_xml = typical_default_mass_cal_xml();  // present, and not read
    return spec;
}

TEST(FormatFolders, AGcMsQuadrupoleFolderNeedsNoCalibration) {
    TempDir dir;
    SchemaFolderSpec spec = quadrupole_folder();
    write_schema_folder(dir.path() / "plain.d", spec);
    spec.files.devices_xml = devices_xml({{"SingleQuadrupole", "5977"}});
    write_schema_folder(dir.path() / "msd.d", spec);

    auto plain = tarnwick::Reader::open(dir.path() / "plain.d");
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_TRUE(plain->calibrations().empty());
    EXPECT_EQ(plain->analyzer(), Analyzer::Tqms);
    EXPECT_EQ(plain->instrument(), (CvTerm{"MS:1000490", "Agilent instrument model"}));
    const auto items = all_items(*plain);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[1].record) << items[1].error;
    const auto& full = *items[1].record;
    EXPECT_EQ(full.scan_mode, ScanMode::Centroid);
    EXPECT_EQ(full.mz, (std::vector<double>{100.0, 150.5, 299.0}));
    EXPECT_EQ(full.intensity, (std::vector<float>{5.0f, 18704.5f, 7.0f}));
    EXPECT_FALSE(full.extra.contains("tarnwick.calibration_id"));
    EXPECT_EQ(full.extra.at("tarnwick.centroid.format_id"), "1");
    EXPECT_FALSE(full.extra.contains("tarnwick.centroid.uncompressed_byte_count"));

    auto msd = tarnwick::Reader::open(dir.path() / "msd.d");
    ASSERT_TRUE(msd) << msd.error().display();
    EXPECT_EQ(msd->analyzer(), Analyzer::Sqms);
    EXPECT_EQ(msd->instrument(), (CvTerm{"MS:1003521", "5977 MSD"}));
}

TEST(FormatFolders, ATofFolderReadsItsProfileAndKeepsTheCentroidBlockInTheExtras) {
    SchemaFolderSpec spec;
    spec.xsd = tof_xsd();
    spec.formats = tof_formats(512);
    spec.files.default_mass_cal_xml = typical_default_mass_cal_xml();
    const ProfileBlock profile = lzf_profile_block(35920.0, 0.5, std::vector<std::int32_t>{1, 0, 5});
    SchemaScan scan;
    scan.values = {{"ScanID", 9}, {"ScanTime", 1.0}, {"MSLevel", 1}, {"CalibrationID", 1}};
    scan.blocks = {{{{"SpectrumFormatID", 1}, {"PointCount", 3}, {"UncompressedByteCount", 28}}, profile.bytes},
                   {{{"SpectrumFormatID", 2}, {"PointCount", 1}, {"UncompressedByteCount", 28}},
                    peak_block_format2(std::vector<double>{36000.0}, std::vector<float>{5.0f})}};
    spec.scans = {scan};
    TempDir dir;
    write_schema_folder(dir.path() / "tof.d", spec);
    auto reader = tarnwick::Reader::open(dir.path() / "tof.d");
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->analyzer(), Analyzer::Tofms);
    EXPECT_EQ(reader->instrument(), (CvTerm{"MS:1000461", "Agilent Q-TOF"}));
    ASSERT_EQ(reader->calibrations().size(), 1u);
    const auto items = all_items(*reader);
    ASSERT_TRUE(items[0].record) << items[0].error;
    const auto& s = *items[0].record;
    EXPECT_EQ(s.scan_mode, ScanMode::Profile);
    EXPECT_EQ(s.intensity, (std::vector<float>{1.0f, 0.0f, 5.0f}));
    const TofCalibration& cal = *reader->calibrations()[0];
    EXPECT_EQ(s.mz, (std::vector<double>{cal.mz(35920.0), cal.mz(35920.5), cal.mz(35921.0)}));
    EXPECT_EQ(s.extra.at("tarnwick.profile.offset"), "68");
    EXPECT_EQ(s.extra.at("tarnwick.profile.uncompressed_byte_count"), "28");
    EXPECT_EQ(s.extra.at("tarnwick.centroid.offset"), "68");
    EXPECT_EQ(s.extra.at("tarnwick.centroid.point_count"), "1");
    EXPECT_FALSE(s.extra.contains("tarnwick.centroid.uncompressed_byte_count"));
}

TEST(FormatFolders, WithoutAFormatTableTheFormatIdsKeepTheirFixedMeanings) {
    SchemaFolderSpec spec;
    spec.xsd = tof_xsd();
    spec.files.default_mass_cal_xml = typical_default_mass_cal_xml();
    SchemaScan profile, centroid;
    profile.values = {{"ScanID", 1}, {"ScanTime", 0.5}, {"MSLevel", 1}, {"CalibrationID", 1}};
    profile.blocks = {{{{"SpectrumFormatID", 1}, {"PointCount", 3}},
                       run_length_block(35920.0, 0.5, std::vector<std::int64_t>{3, 0, 4}).bytes}};
    centroid.values = {{"ScanID", 2}, {"ScanTime", 0.6}, {"MSLevel", 1}, {"CalibrationID", 1}};
    centroid.blocks = {{{{"SpectrumFormatID", 3}, {"PointCount", 1}},
                        peak_block_format3(std::vector<double>{500.25}, std::vector<float>{2.5f})}};
    spec.scans = {profile, centroid};
    TempDir dir;
    write_schema_folder(dir.path() / "x.d", spec);
    auto reader = tarnwick::Reader::open(dir.path() / "x.d");
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->msscan().layout, raw::LayoutSource::Schema);
    EXPECT_TRUE(reader->msscan().formats.empty());
    EXPECT_EQ(reader->analyzer(), Analyzer::Tofms);
    ASSERT_EQ(reader->calibrations().size(), 2u);
    const auto items = all_items(*reader);
    ASSERT_TRUE(items[0].record && items[1].record);
    const TofCalibration& cal = *reader->calibrations()[0];
    EXPECT_EQ(items[0].record->mz, (std::vector<double>{cal.mz(35920.0), cal.mz(35920.5), cal.mz(35921.0)}));
    EXPECT_EQ(items[0].record->intensity, (std::vector<float>{3.0f, 0.0f, 4.0f}));
    EXPECT_EQ(items[1].record->mz, std::vector<double>{500.25});
    EXPECT_EQ(items[1].record->scan_mode, ScanMode::Centroid);
}

TEST(FormatFolders, UnknownFormatsFailTheirScanWithTheFormatNamed) {
    struct Case {
        std::string name;
        FormatSpec format;
        double format_id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not in the table", FormatSpec{1, 3, 0, 8, {AxisSpec{5, 6}, AxisSpec{15, 6}}}, 4,
         "vendor parser error: scanId=65: profile block: parse error: spectrum format 4 is not in the MSScan.bin "
         "format table"},
        {"unknown kind", FormatSpec{1, 9, 0, 8, {AxisSpec{5, 6}, AxisSpec{15, 6}}}, 1,
         "vendor parser error: scanId=65: profile block: parse error: spectrum format 1 has data file kind 9, which is "
         "not understood"},
        {"unknown compression", FormatSpec{1, 3, 64, 8, {AxisSpec{5, 6}, AxisSpec{15, 6}}}, 1,
         "vendor parser error: scanId=65: centroid block: parse error: spectrum format 1 has compression 64, which is "
         "not understood"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content check looks at the first 64 records only; the 65th has the format.
        SchemaFolderSpec spec = quadrupole_folder();
        spec.scans.resize(1);
        for (int i = 1; i <= 64; ++i) {
            spec.scans.push_back(spec.scans[0]);
            spec.scans.back().values["ScanID"] = 1 + i;
        }
        spec.formats = {c.format};
        spec.scans.back().blocks[0].values["SpectrumFormatID"] = c.format_id;
        TempDir dir;
        write_schema_folder(dir.path() / "x.d", spec);
        auto reader = tarnwick::Reader::open(dir.path() / "x.d");
        ASSERT_TRUE(reader) << reader.error().display();
        const auto items = all_items(*reader);
        ASSERT_EQ(items.size(), 65u);
        EXPECT_EQ(items.back().error, c.error);
    }
}

}  // namespace
