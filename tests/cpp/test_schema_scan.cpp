// Scan indexes described by MSScan.xsd: the block count (header word, MSTS.xml, tiling with the
// content check), the record fields a schema gives or lacks, a trailing partial record, records
// of an interrupted acquisition, the fall-back to the fixed layouts with its warning, and the
// per-scan MassCalOffset calibration records.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/msscan_schema.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/logcapture.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using raw::CalibrationSource;
using raw::LayoutSource;
using tarnwick::Reader;
using tarnwick::log::Level;
using namespace tarnwick_fixture;


raw::schema::RecordLayout layout_of(const XsdSpec& spec) { return raw::schema::parse(msscan_xsd(spec)).value(); }

// A TOF scan with `blocks` parameter blocks (formats 1 then 2) and no data.
SchemaScan tof_scan(int id, double minutes, int blocks = 1) {
    SchemaScan scan;
    scan.values = {{"ScanID", id}, {"ScanTime", minutes}, {"MSLevel", 1}, {"CalibrationID", 1}};
    for (int k = 0; k < blocks; ++k) scan.blocks.push_back({{{"SpectrumFormatID", k + 1}}, std::nullopt});
    return scan;
}

Bytes msscan_of(const SchemaFolderSpec& spec) {
    TempDir dir;
    write_schema_folder(dir.path() / "x.d", spec);
    return raw::read_file(dir.path() / "x.d/AcqData/MSScan.bin").value();
}

// ---- block count and record count ---------------------------------------------------------------

TEST(SchemaBlockCount, HeaderWordThenMstsThenTilingWithTheContentCheck) {
    struct Case {
        std::string name;
        std::uint32_t header_word;
        int blocks;
        std::optional<std::uint64_t> msts;
        std::size_t records, tail;
        std::optional<std::uint32_t> stride;  // none: the schema is not usable
    };
    const std::vector<Case> cases = {
        {"header word", 2, 2, std::nullopt, 3, 0, 256},
        {"header word absent: MSTS.xml", 0, 2, 3, 3, 0, 256},
        // 768 bytes tile for one block too (four 192-byte "records"), but then the second record
        // would begin with a format id, not a later scan id.
        {"header word absent: the smallest n that passes", 0, 2, std::nullopt, 3, 0, 256},
        {"header word wrong, MSTS.xml wrong: tiling", 7, 2, 5, 3, 0, 256},
        {"one block", 1, 1, std::nullopt, 3, 0, 192},
        {"a partial trailing record", 2, 2, std::nullopt, 3, 100, 256},
        {"nothing fits", 0, 1, std::nullopt, 3, 100, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaFolderSpec spec;
        spec.xsd = tof_xsd();
        spec.formats = tof_formats();
        spec.blocks_per_record = c.header_word;
        for (int i = 0; i < 3; ++i) spec.scans.push_back(tof_scan(1000 + i, 0.5 * i, c.blocks));
        spec.msscan_tail = Bytes(c.tail, 0xAB);
        auto decoded = raw::decode_with_schema(msscan_of(spec), layout_of(spec.xsd), c.msts);
        if (!c.stride) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().display(),
                      "parse error: no number of blocks per record n fits MSScan.bin: its record area holds 676 "
                      "bytes and a record takes 128 + 64n + 0 bytes (the header says n = 0)");
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(decoded->scan.stride, *c.stride);
        EXPECT_EQ(decoded->scan.layout, LayoutSource::Schema);
        EXPECT_EQ(decoded->scan.global_header_size, 228u);
        EXPECT_EQ(decoded->trailing_bytes, c.tail);
        ASSERT_EQ(decoded->scan.records.size(), c.records);
        EXPECT_EQ(decoded->scan.records[2].scan_id, 1002u);
        EXPECT_EQ(decoded->scan.records[2].centroid_params.has_value(), c.blocks == 2);
    }
}

TEST(SchemaBlockCount, TheContentCheckRefusesImplausibleRecords) {
    struct Case {
        std::string name;
        FieldValues second;  // changes to the second record
    };
    const std::vector<Case> cases = {
        {"scan id not increasing", {{"ScanID", 1000}}},
        {"time going back", {{"ScanTime", -0.5}}},
        {"MS level 3", {{"MSLevel", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaFolderSpec spec;
        spec.xsd = tof_xsd();
        spec.formats = tof_formats();
        spec.scans = {tof_scan(1000, 1.0), tof_scan(1001, 1.5)};
        for (const auto& [name, value] : c.second) spec.scans[1].values[name] = value;
        EXPECT_FALSE(raw::decode_with_schema(msscan_of(spec), layout_of(spec.xsd), std::nullopt));
    }
    // A format the table does not list, and a negative offset.
    SchemaFolderSpec spec;
    spec.xsd = tof_xsd();
    spec.formats = tof_formats();
    spec.scans = {tof_scan(1, 0.0), tof_scan(2, 0.1)};
    spec.scans[1].blocks[0].values["SpectrumFormatID"] = 9;
    EXPECT_FALSE(raw::decode_with_schema(msscan_of(spec), layout_of(spec.xsd), std::nullopt));
    spec.scans[1].blocks[0].values = {{"SpectrumFormatID", 1}, {"SpectrumOffset", -4}};
    EXPECT_FALSE(raw::decode_with_schema(msscan_of(spec), layout_of(spec.xsd), std::nullopt));
}

TEST(SchemaBlockCount, ASchemaThatFixesTheCountIgnoresTheHeaderWord) {
    SchemaFolderSpec spec;
    spec.xsd = tof_xsd();
    spec.xsd.block_max_occurs = "2";
    spec.formats = tof_formats();
    spec.blocks_per_record = 1;
    spec.scans = {tof_scan(1, 0.0, 2), tof_scan(2, 0.1, 2)};
    auto decoded = raw::decode_with_schema(msscan_of(spec), layout_of(spec.xsd), std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->scan.stride, 256u);
}

// ---- record fields -------------------------------------------------------------------------------

TEST(SchemaRecords, FieldsComeByNameWithTheirStoredTypes) {
    // Narrow types as in the version-2.0 schemas, an MS2 scan, a field the fixed layouts put
    // elsewhere (MzOfInterest), and fields a schema may lack.
    XsdSpec xsd;
    xsd.types["DataDependentScanParamType"] = {{"DDScanID", "int"}, {"DDScanID2", "int"}};
    xsd.prefix = {{"ScanID", "int"},          {"ScanMethodID", "int"},      {"ScanTime", "double"},
                  {"MSLevel", "short"},       {"TIC", "double"},            {"CalibrationID", "short"},
                  {"IonPolarity", "short"},   {"CollisionEnergy", "float"}, {"MzOfInterest", "double"},
                  {"MassCalOffset", "long"},  {"DataDependentScanParamType", "DataDependentScanParamType"}};
    xsd.block = {{"SpectrumFormatID", "short"}, {"SpectrumOffset", "long"}, {"ByteCount", "int"},
                 {"PointCount", "int"},         {"UncompressedByteCount", "int"}, {"MinX", "double"},
                 {"MaxX", "double"}};
    SchemaFolderSpec spec;
    spec.xsd = xsd;
    spec.formats = tof_formats();
    SchemaScan scan;
    scan.values = {{"ScanID", 7},          {"ScanMethodID", 3},         {"ScanTime", 2.5},  {"MSLevel", 2},
                   {"TIC", 1e6},           {"CalibrationID", -5},       {"IonPolarity", -1}, {"CollisionEnergy", 20.5},
                   {"MzOfInterest", 500.25}, {"MassCalOffset", 240}};
    scan.blocks = {{{{"SpectrumFormatID", 1}, {"SpectrumOffset", 68}, {"ByteCount", 300}, {"PointCount", 70},
                     {"UncompressedByteCount", 296}, {"MinX", 100}, {"MaxX", 200}}, std::nullopt},
                   {{{"SpectrumFormatID", 2}, {"SpectrumOffset", 80}, {"ByteCount", 24}, {"PointCount", 2},
                     {"UncompressedByteCount", 296}}, std::nullopt}};
    spec.scans = {scan};
    auto decoded = raw::decode_with_schema(msscan_of(spec), layout_of(xsd), std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error().display();
    ASSERT_EQ(decoded->scan.records.size(), 1u);
    const raw::ScanRecord& r = decoded->scan.records[0];
    EXPECT_EQ(r.scan_id, 7u);
    EXPECT_EQ(r.retention_time_min, 2.5);
    EXPECT_EQ(r.ms_level, 2u);
    EXPECT_EQ(r.tic, 1e6);
    EXPECT_FALSE(r.base_peak_mz);
    EXPECT_FALSE(r.base_peak_intensity);
    EXPECT_EQ(r.calibration_id, -5);
    EXPECT_EQ(r.ion_polarity, -1);
    EXPECT_EQ(r.collision_energy, 20.5);
    EXPECT_EQ(r.target_mz, 500.25);
    EXPECT_EQ(r.mass_cal_offset, 240);
    // ScanMethodID is not a channel id, and the blocks' MinX/MaxX are no scan range.
    EXPECT_FALSE(r.mrm_channel_id);
    EXPECT_FALSE(r.min_x);
    EXPECT_FALSE(r.max_x);
    EXPECT_EQ(r.profile_params, (raw::SpectrumParams{1, 68, 300, 70, 296u}));
    // A centroid block's copy of the uncompressed size is not kept.
    EXPECT_EQ(r.centroid_params, (raw::SpectrumParams{2, 80, 24, 2, std::nullopt}));
}

TEST(SchemaRecords, AFieldWithoutAUsableTypeOrARequiredFieldMissingRefusesTheSchema) {
    struct Case {
        std::string name;
        std::function<void(XsdSpec&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"float scan time", [](XsdSpec& x) { x.prefix[3].type = "int"; },
         "parse error: ScanTime is xs:int; a floating-point type is needed"},
        {"wide byte count", [](XsdSpec& x) { x.block[2].type = "long"; },
         "parse error: ByteCount is xs:long; an integer of at most 32 bits is needed"},
        {"float offset", [](XsdSpec& x) { x.block[1].type = "double"; },
         "parse error: SpectrumOffset is xs:double; an integer type is needed"},
        {"no polarity", [](XsdSpec& x) { x.prefix[12].commented = true; }, "parse error: the record has no IonPolarity"},
        {"no point count", [](XsdSpec& x) { x.block[3].name = "Points"; }, "parse error: the block has no PointCount"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaFolderSpec spec;
        spec.xsd = tof_xsd();
        spec.formats = tof_formats();
        spec.scans = {tof_scan(1, 0.0)};
        const Bytes bytes = msscan_of(spec);
        XsdSpec changed = tof_xsd();
        c.change(changed);
        auto decoded = raw::decode_with_schema(bytes, layout_of(changed), std::nullopt);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().display(), c.message);
    }
}

// ---- opening folders: which description is used -------------------------------------------------

FolderSpec fixed_folder() {
    FolderSpec spec;
    spec.stride = 220;
    for (int i = 0; i < 3; ++i) {
        FolderScan s;
        s.scan.scan_id = static_cast<std::uint32_t>(50 + i);
        s.scan.retention_time_min = i;
        s.scan.tic = 10.0 * i;
        s.scan.calibration_id = 1;
        s.scan.first_block = ParamsSpec{3, 0, 0, 0, 0};
        s.centroid_block = peak_block_format3(std::vector<double>{100.0 + i}, std::vector<float>{5.0f});
        s.scan.first_block->point_count = 1;
        spec.scans.push_back(s);
    }
    spec.default_mass_cal_xml = typical_default_mass_cal_xml();
    return spec;
}

TEST(SchemaOpen, AnUnusableSchemaFallsBackToTheFixedLayoutsWithOneWarning) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& acq)> schema;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"not XML", [](const fs::path& acq) { write_file(acq / "MSScan.xsd", "<xs:schema"); },
         "parse error: Error parsing start element tag at offset 9"},
        {"a refused construct",
         [](const fs::path& acq) {
             XsdSpec x = tof_xsd();
             x.record_extra = "<xs:choice/>";
             write_file(acq / "MSScan.xsd", msscan_xsd(x));
         },
         "parse error: xs:choice in ScanRecordType is not supported"},
        {"unreadable", [](const fs::path& acq) { fs::create_directory(acq / "MSScan.xsd"); },
         "I/O error: Is a directory"},
        // The fixed files have no format table: their header is 92 zero-padded bytes.
        {"no format table", [](const fs::path& acq) { write_file(acq / "MSScan.xsd", msscan_xsd(tof_xsd())); },
         "parse error: no number of blocks per record n fits MSScan.bin: its record area holds 660 bytes and a "
         "record takes 128 + 64n + 0 bytes (the header says n = 0)"},
    };
    TempDir dir;
    write_folder(dir.path() / "plain.d", fixed_folder());
    auto plain = Reader::open(dir.path() / "plain.d");
    ASSERT_TRUE(plain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / (c.name + ".d");
        write_folder(folder, fixed_folder());
        c.schema(folder / "AcqData");
        LogCapture capture(Level::Warn);
        auto reader = Reader::open(folder);
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(capture.take(), (Logs{warn(c.name + ".d: MSScan.xsd not used: " + c.why +
                                             "; reading MSScan.bin with the fixed record layouts")}));
        EXPECT_EQ(reader->msscan().layout, LayoutSource::Fixed);
        EXPECT_EQ(reader->msscan().stride, 220u);
        ASSERT_EQ(reader->msscan().records.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(reader->msscan().records[i].scan_id, plain->msscan().records[i].scan_id);
            EXPECT_EQ(reader->msscan().records[i].centroid_params, plain->msscan().records[i].centroid_params);
        }
        EXPECT_EQ(reader->calibrations(), plain->calibrations());
    }
}

TEST(SchemaOpen, PartialRecordsAndInterruptedAcquisitionsAreLoggedOnce) {
    struct Case {
        std::string name;
        std::size_t unwritten;  // trailing records whose blocks start at the end of their files
        std::size_t tail;
        std::size_t records;
        Logs logs;
    };
    const std::vector<Case> cases = {
        {"complete", 0, 0, 3, {}},
        {"partial", 0, 10, 3,
         {warn("partial.d: MSScan.bin ends in 10 bytes of a partial 256-byte record; they are ignored")}},
        {"one unwritten", 1, 0, 3,
         {warn("one unwritten.d: the last scan record points past the end of its data files (an interrupted "
               "acquisition); it is left out")}},
        {"two unwritten", 2, 0, 3,
         {warn("two unwritten.d: the last 2 scan records point past the end of their data files (an interrupted "
               "acquisition); they are left out")}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaFolderSpec spec;
        spec.xsd = tof_xsd();
        spec.formats = tof_formats();
        spec.files.default_mass_cal_xml = typical_default_mass_cal_xml();
        const Bytes profile = run_length_block(35920.0, 0.5, std::vector<std::int64_t>{1, 2, 3}).bytes;
        const double size = static_cast<double>(profile.size());
        for (int i = 0; i < 3; ++i) {
            SchemaScan scan = tof_scan(10 + i, i, 2);
            scan.blocks[0].data = profile;
            scan.blocks[0].values["PointCount"] = 3;
            scan.blocks[0].values["UncompressedByteCount"] = 28;
            scan.blocks[1].data = peak_block_format2(std::vector<double>{36000.0}, std::vector<float>{9.0f});
            scan.blocks[1].values["PointCount"] = 1;
            spec.scans.push_back(scan);
        }
        // Unwritten records continue each data file from its end, back to back.
        for (std::size_t u = 0; u < c.unwritten; ++u) {
            SchemaScan scan = tof_scan(20 + static_cast<int>(u), 5.0 + u, 2);
            scan.blocks[0].values = {{"SpectrumFormatID", 1}, {"SpectrumOffset", 68 + 3 * size + size * u},
                                     {"ByteCount", size}, {"PointCount", 3}};
            scan.blocks[1].values = {{"SpectrumFormatID", 2}, {"SpectrumOffset", 68 + 3 * 12 + 12.0 * u},
                                     {"ByteCount", 12}, {"PointCount", 1}};
            spec.scans.push_back(scan);
        }
        spec.msscan_tail = Bytes(c.tail, 0);
        const fs::path folder = dir.path() / (c.name + ".d");
        write_schema_folder(folder, spec);
        LogCapture capture(Level::Warn);
        auto reader = Reader::open(folder);
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(capture.take(), c.logs);
        EXPECT_EQ(reader->msscan().records.size(), c.records);
    }
}

TEST(SchemaOpen, AnEmptyOrUnwrittenBlockInsideTheRunIsNotAnInterruption) {
    // The middle record's blocks lie past the data; a trailing record with a zero byte count
    // is an empty spectrum. Both stay.
    SchemaFolderSpec spec;
    spec.xsd = tof_xsd();
    spec.formats = tof_formats();
    spec.scans = {tof_scan(1, 0.0), tof_scan(2, 0.1), tof_scan(3, 0.2)};
    spec.scans[0].blocks[0].data = Bytes(8, 0);
    spec.scans[1].blocks[0].values = {{"SpectrumFormatID", 1}, {"SpectrumOffset", 76}, {"ByteCount", 40}};
    spec.scans[2].blocks[0].values = {{"SpectrumFormatID", 1}, {"SpectrumOffset", 76}, {"ByteCount", 0}};
    TempDir dir;
    write_schema_folder(dir.path() / "x.d", spec);
    auto reader = Reader::open(dir.path() / "x.d");
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->msscan().records.size(), 3u);
}

// ---- per-scan calibration records ---------------------------------------------------------------

TEST(SchemaCalibration, EachScanReadsTheRecordItsMassCalOffsetNames) {
    // Records: 0 usable (no correction), 1 with 11 coefficients, 2 usable, then 40 bytes of a
    // fourth. Scans point at 2, 0, 1, the cut fourth, the header and far past the end.
    const std::vector<double> own_a = {0.0006, 1000.0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<double> own_b = {0.0007, 1001.0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes file = msmasscal_bytes({{own_a, std::nullopt}, {own_a, 11u}, {own_b, std::nullopt}});
    file.resize(file.size() + 40, 0);
    const std::vector<double> offsets = {72 + 2 * 84, 72, 72 + 84, 72 + 3 * 84, 10, 1e9};

    SchemaFolderSpec spec;
    spec.xsd = tof_xsd();
    spec.formats = tof_formats();
    spec.files.mass_cal_bin = file;
    spec.files.default_mass_cal_xml = typical_default_mass_cal_xml();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        spec.scans.push_back(tof_scan(static_cast<int>(i + 1), 0.1 * i));
        spec.scans.back().values["MassCalOffset"] = offsets[i];
    }
    TempDir dir;
    write_schema_folder(dir.path() / "own.d", spec);
    LogCapture capture(Level::Debug);
    auto reader = Reader::open(dir.path() / "own.d");
    ASSERT_TRUE(reader) << reader.error().display();
    const std::string fall_back = "; using DefaultMassCal.xml";
    EXPECT_EQ(capture.take(),
              (Logs{warn("own.d: scan index 2: parse error: MSMassCal.bin record at offset 156 claims 11 "
                         "coefficients; at most 10 fit" + fall_back),
                    debug("own.d: scan index 3: parse error: MSMassCal.bin has no whole record at offset 324 (the "
                          "file holds 364 bytes)" + fall_back),
                    debug("own.d: scan index 4: parse error: MSMassCal.bin has no whole record at offset 10 (the "
                          "file holds 364 bytes)" + fall_back),
                    debug("own.d: scan index 5: parse error: MSMassCal.bin has no whole record at offset "
                          "1000000000 (the file holds 364 bytes)" + fall_back),
                    warn("own.d: 4 scans fell back to DefaultMassCal.xml")}));
    const auto& cals = reader->calibrations();
    ASSERT_EQ(cals.size(), 6u);
    const auto own = [](const std::vector<double>& c) {
        return raw::TofCalibration::from_coefficients(c, 0, CalibrationSource::MassCalRecord).value();
    };
    EXPECT_EQ(cals[0], own(own_b));
    EXPECT_EQ(cals[1], own(own_a));
    for (std::size_t i = 2; i < 6; ++i) {
        ASSERT_TRUE(cals[i]);
        EXPECT_EQ(cals[i]->source(), CalibrationSource::DefaultMassCal) << i;
    }
}

TEST(SchemaCalibration, AFileTooShortForItsHeaderIsOneWarningAndSchemasWithoutOffsetsPairByPosition) {
    SchemaFolderSpec spec;
    spec.xsd = tof_xsd();
    spec.formats = tof_formats();
    spec.files.mass_cal_bin = Bytes(40, 0);
    spec.files.default_mass_cal_xml = typical_default_mass_cal_xml();
    spec.scans = {tof_scan(1, 0.0)};
    spec.scans[0].values["MassCalOffset"] = 72;
    TempDir dir;
    write_schema_folder(dir.path() / "short.d", spec);
    {
        LogCapture capture(Level::Debug);
        ASSERT_TRUE(Reader::open(dir.path() / "short.d"));
        EXPECT_EQ(capture.take(), (Logs{warn("short.d: MSMassCal.bin: parse error: MSMassCal.bin is 40 bytes, "
                                             "shorter than its 72-byte header; using DefaultMassCal.xml")}));
    }
    // Without MassCalOffset in the schema, record i belongs to scan i as without a schema.
    spec.xsd.prefix[18].commented = true;  // MassCalOffset
    spec.scans[0].values.erase("MassCalOffset");
    spec.files.mass_cal_bin = msmasscal_bytes({{{0.0006, 1000.0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt}});
    write_schema_folder(dir.path() / "position.d", spec);
    LogCapture capture(Level::Debug);
    auto reader = Reader::open(dir.path() / "position.d");
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(capture.take(), Logs{});
    ASSERT_EQ(reader->calibrations().size(), 1u);
    EXPECT_EQ(reader->calibrations()[0]->source(), CalibrationSource::MassCalRecord);
}

}  // namespace
