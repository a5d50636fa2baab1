// Opening an acquisition folder: failures, the folder's name, instrument term and analyzer,
// polarity counts, and the mass calibration every scan gets (with the exact log records).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/raw/defaultmasscal.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using fenbrook_core::Analyzer;
using fenbrook_core::CvTerm;
using raw::CalibrationSource;
using raw::TofCalibration;
using raw::defaultmasscal::DefaultCalibration;
using tarnwick::Error;
using tarnwick::Reader;
using tarnwick::log::Level;
using namespace tarnwick_fixture;

using Calibrations = std::vector<std::optional<TofCalibration>>;

// The other expected records come from warn, debug and info, which take just a message. Problems
// with Devices.xml and Contents.xml are logged under the metadata target, so that record is
// spelled out here with its target.
LogRecord metadata_warn(std::string message) {
    return {Level::Warn, "tarnwick::raw::metadata", std::move(message)};
}

// TARNWICK_TEST_DATA has to be defined by the build as a string holding the test data directory.
// The folder itself is only read; a test that needs a changed version copies it to a temporary
// directory first.
const fs::path kMagenta = fs::path(TARNWICK_TEST_DATA) / "magenta.D";

// A parse failure is recorded without stopping the test, and an empty list is returned so that the
// caller can go on. The error text is built only when the expectation fails, because gtest
// evaluates the streamed message on failure alone.
std::vector<DefaultCalibration> parse_defaults(const std::string& xml) {
    auto parsed = raw::defaultmasscal::parse_str(xml);
    EXPECT_TRUE(parsed) << parsed.error().display();
    return parsed ? *parsed : std::vector<DefaultCalibration>{};
}

// Returns the first entry with this ID, converted to a calibration. Use it only for IDs whose
// entry converts, since the result is unwrapped without a check.
TofCalibration default_calibration(const std::vector<DefaultCalibration>& defaults, std::int32_t id) {
    for (const auto& entry : defaults)
        if (entry.id == id) return entry.to_tof().value();
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and a placeholder calibration returned.
    ADD_FAILURE() << "no entry " << id;
    // The placeholder must itself be accepted by from_coefficients. A is 1 because A = 0 is
    // refused, and the eight polynomial values are zero with mask 0, so no correction is applied.
    return TofCalibration::from_coefficients(std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
                                             CalibrationSource::DefaultMassCal)
        .value();
}

// Builds the calibration expected from an MSMassCal.bin record. The mask is an argument of its own
// because the ten stored values do not include it; the reader has to recover it from the defaults.
TofCalibration record_calibration(const std::vector<double>& coefficients, std::uint32_t mask) {
    return TofCalibration::from_coefficients(coefficients, mask, CalibrationSource::MassCalRecord).value();
}

// Scans without spectrum blocks, ids 101, 102, ..., one calibration ID each.
FolderSpec scans_folder(std::uint32_t stride, const std::vector<std::int32_t>& calibration_ids) {
    FolderSpec spec;
    spec.stride = stride;
    for (std::size_t i = 0; i < calibration_ids.size(); ++i) {
        FolderScan scan;
        // IDs start at 101 while the log messages count scans from 0, so an ID printed in place of
        // an index would show up in the expected records.
        scan.scan.scan_id = static_cast<std::uint32_t>(101 + i);
        scan.scan.retention_time_min = 0.5 * static_cast<double>(i);
        scan.scan.calibration_id = calibration_ids[i];
        spec.scans.push_back(scan);
    }
    return spec;
}

std::string typical_default_xml() {
    DefaultMassCalSpec spec;
    spec.entries = typical_cal_entries();
    return defaultmasscal_xml(spec);
}

// The polynomial values (range, c0..c5) of the typical entry 2, and a record that repeats them
// with its own A and T0, as instruments write MSMassCal.bin.
constexpr std::array<double, 8> kPoly2 = {19573.4992527375,      93949.2315149798,
                                          0.0194084226842458,    -1.59817794359326E-06,
                                          3.21261224707076E-11,  -3.5241336728705E-21,
                                          2.07715767354812E-50,  -1.99149674726875E-55};
// In binary this has bits 0, 1, 2, 4, 10 and 11 set (1 + 2 + 4 + 16 + 1024 + 2048 = 3095): six
// bits, as many as there are coefficients c0 to c5.
constexpr std::uint32_t kFlags2 = 3095;

// Lays out the ten values in record order: A at index 0, T0 at 1, the range bounds at 2 and 3, c0
// to c5 at 4 to 9. Tests that change a single value rely on these positions.
std::vector<double> coefficients(double a, double t0, const std::array<double, 8>& poly) {
    std::vector<double> c = {a, t0};
    c.insert(c.end(), poly.begin(), poly.end());
    return c;
}

// Index 2 is c0 here because the two range bounds come first. The factor lets a test move a single
// value by a tiny relative amount and probe the tolerance of the comparison with the defaults.
std::array<double, 8> scaled_c0(double factor) {
    std::array<double, 8> poly = kPoly2;
    poly[2] *= factor;
    return poly;
}

// Captures what is logged while the folder is opened, at the given level, and replaces the
// contents of logs with it. The result is returned even when opening fails, so callers can check
// the error and the records together.
tarnwick::Result<Reader> open_logged(const fs::path& path, Logs& logs, Level level = Level::Trace) {
    LogCapture capture(level);
    auto reader = Reader::open(path);
    logs = capture.take();
    return reader;
}

// ---- the real acquisition ----------------------------------------------------------------------

TEST(OpenMagenta, ScanIndexTermsCalibrationsAndExactLog) {
    Logs logs;
    auto reader = open_logged(kMagenta, logs);
    ASSERT_TRUE(reader) << reader.error().display();

    // The scans point at calibration records 197 to 199 of a file cut to three records and four
    // stray bytes: each falls back on its own (warned once), and the defaults serve.
    const std::string cut = " (the file holds 328 bytes); using DefaultMassCal.xml";
    // The offsets are the 72-byte header plus the record number times 84: 72 + 197 * 84 = 16620,
    // then 16704 and 16788. The file holds 72 + 3 * 84 + 4 = 328 bytes, so none of the three lies
    // inside it. The first failure is a warning, the later ones are debug records, and a total
    // follows.
    EXPECT_EQ(logs, (Logs{warn("magenta.D: scan index 0: parse error: MSMassCal.bin has no whole record at "
                               "offset 16620" + cut),
                          debug("magenta.D: scan index 1: parse error: MSMassCal.bin has no whole record at "
                                "offset 16704" + cut),
                          debug("magenta.D: scan index 2: parse error: MSMassCal.bin has no whole record at "
                                "offset 16788" + cut),
                          warn("magenta.D: 3 scans fell back to DefaultMassCal.xml")}));

    EXPECT_EQ(reader->root(), kMagenta);
    EXPECT_EQ(reader->source_file_name(), "magenta.D");
    EXPECT_EQ(reader->msscan().records.size(), 3u);
    EXPECT_EQ(reader->msscan().stride, 220u);
    EXPECT_EQ(reader->analyzer(), Analyzer::Tofms);
    EXPECT_EQ(reader->instrument(), (CvTerm{"MS:1000461", "Agilent Q-TOF"}));
    // With no device information in this folder, the Q-TOF term and analyzer expected above follow
    // from the 220-byte record layout.
    EXPECT_FALSE(reader->device_info());
    EXPECT_FALSE(reader->acquired_time());
    EXPECT_EQ(reader->profile_path(), kMagenta / "AcqData" / "MSProfile.bin");
    EXPECT_EQ(reader->peak_path(), kMagenta / "AcqData" / "MSPeak.bin");
    EXPECT_EQ(reader->decode_failures(tarnwick::BlockKind::Profile), 0u);
    EXPECT_EQ(reader->decode_failures(tarnwick::BlockKind::Centroid), 0u);

    // Without its MSScan.xsd the records pair with the file's by position, and the file as a
    // whole is refused: one warning, then the same defaults.
    TempDir dir;
    // The copy keeps the name magenta.D because the messages start with the folder's name, and the
    // checked-in data stays untouched.
    fs::copy(kMagenta, dir.path() / "magenta.D", fs::copy_options::recursive);
    fs::remove(dir.path() / "magenta.D" / "AcqData" / "MSScan.xsd");
    Logs fixed_logs;
    auto fixed = open_logged(dir.path() / "magenta.D", fixed_logs);
    ASSERT_TRUE(fixed) << fixed.error().display();
    // 256 is the 328-byte file without its 72-byte header, that is three records of 84 bytes and
    // four bytes left over. The remainder alone refuses the file, although it has as many whole
    // records as there are scans.
    EXPECT_EQ(fixed_logs, (Logs{warn("magenta.D: MSMassCal.bin: parse error: MSMassCal.bin payload of 256 "
                                     "bytes is not a multiple of the 84-byte record; using DefaultMassCal.xml")}));
    EXPECT_EQ(fixed->calibrations(), reader->calibrations());

    // The expected calibration is read from the folder's own DefaultMassCal.xml through the
    // parser, so the test repeats no coefficients.
    auto text = raw::read_text_file(kMagenta / "AcqData" / "DefaultMassCal.xml");
    ASSERT_TRUE(text);
    const TofCalibration entry2 = default_calibration(parse_defaults(*text), 2);
    // The size has to be asserted before the loop indexes the vector.
    ASSERT_EQ(reader->calibrations().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reader->msscan().records[i].calibration_id, 2);
        ASSERT_TRUE(reader->calibrations()[i]);
        EXPECT_EQ(*reader->calibrations()[i], entry2);
        EXPECT_EQ(reader->calibrations()[i]->source(), CalibrationSource::DefaultMassCal);
    }
}

// ---- failures of open ----------------------------------------------------------------------------

TEST(Open, OnlyAMissingAcqDataOrABadScanIndexFails) {
    // build receives a path that does not exist yet and decides what, if anything, is created
    // there. It is a plain function pointer, so the lambdas cannot capture. Expecting both kind
    // and display tells a folder without AcqData (Parse) from a system error met while reading
    // (Io).
    struct Case {
        std::string name;
        void (*build)(const fs::path& dir);
        Error::Kind kind;
        std::string display;
    };
    // The folders whose MSScan.bin fails also carry a malformed Devices.xml or Contents.xml:
    // nothing after the scan index is read, so nothing is logged.
    const std::vector<Case> cases = {
        {"folder missing", [](const fs::path&) {}, Error::Kind::Parse,
         "parse error: AcqData directory not found"},
        {"files at the top level, no AcqData",
         [](const fs::path& dir) {
             // The folder is written next to dir, then its AcqData is renamed to dir. The data
             // files end up directly in the opened folder, which has no AcqData below it.
             write_folder(dir.parent_path() / "stage", scans_folder(220, {1}));
             fs::rename(dir.parent_path() / "stage" / "AcqData", dir);
         },
         Error::Kind::Parse, "parse error: AcqData directory not found"},
        {"folder is a regular file", [](const fs::path& dir) { write_file(dir, "x"); }, Error::Kind::Parse,
         "parse error: AcqData directory not found"},
        {"AcqData is a dangling symbolic link",
         [](const fs::path& dir) {
             // The target "elsewhere" is never created. A lookup that follows the link finds
             // nothing, so the expected error is the one for a missing directory, unlike an
             // AcqData that exists as a regular file, which fails later with an I/O error.
             fs::create_directories(dir);
             fs::create_symlink(dir / "elsewhere", dir / "AcqData");
         },
         Error::Kind::Parse, "parse error: AcqData directory not found"},
        {"AcqData is a regular file",
         [](const fs::path& dir) { write_file(dir / "AcqData", "not a directory"); }, Error::Kind::Io,
         "I/O error: Not a directory"},
        {"MSScan.bin missing",
         [](const fs::path& dir) {
             FolderSpec spec = scans_folder(220, {1});
             // Leaves MSScan.bin out while the rest of the folder is written. The unclosed
             // Devices.xml set next would produce a warning if it were read before the scan index.
             spec.write_msscan = false;
             spec.devices_xml = "<Devices>";
             write_folder(dir, spec);
         },
         Error::Kind::Io, "I/O error: No such file or directory"},
        {"MSScan.bin is a directory",
         [](const fs::path& dir) {
             // Opening a directory for reading can succeed on POSIX systems and fail only at the
             // first read, so the error expected here is the system's "Is a directory" and not a
             // missing file.
             fs::create_directories(dir / "AcqData" / "MSScan.bin");
             write_file(dir / "AcqData" / "Devices.xml", "<Devices>");
         },
         Error::Kind::Io, "I/O error: Is a directory"},
        {"MSScan.bin with a wrong magic",
         [](const fs::path& dir) {
             FolderSpec spec = scans_folder(220, {1});
             // The override replaces the generated file with one whose magic is 258, the value the
             // message reports. Stride and scan are otherwise those of a normal folder.
             spec.msscan_override = msscan_bytes(220, {spec.scans[0].scan}, 92, 258);
             spec.devices_xml = "<Devices>";
             write_folder(dir, spec);
         },
         Error::Kind::Parse, "parse error: Invalid MSScan magic: 258"},
        {"MSScan.bin with a header only",
         [](const fs::path& dir) {
             // With no scans the file ends after its header. The record stride is worked out from
             // the payload, and zero bytes give nothing to work with, so a folder without scans
             // does not open.
             FolderSpec spec = scans_folder(220, {});
             spec.contents_xml = "<Contents>";
             write_folder(dir, spec);
         },
         Error::Kind::Parse, "parse error: Cannot determine record stride for payload len 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The path is only formed here and not created, because several cases depend on it being
        // absent or being something other than a directory.
        const fs::path dir = tmp.path() / "run.d";
        c.build(dir);
        Logs logs;
        auto reader = open_logged(dir, logs);
        // An ASSERT leaves the whole test, so the cases after a failing one do not run. The trace
        // names the case that stopped it.
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().kind(), c.kind);
        EXPECT_EQ(reader.error().display(), c.display);
        EXPECT_EQ(logs, Logs{});
    }
}

TEST(Open, PathWithANulByteNamesNoFolder) {
    TempDir tmp;
    write_folder(tmp.path() / "run.d", scans_folder(220, {1}));
    // Cut at the NUL, the path would name the folder above; it must not be opened instead.
    const std::string text = (tmp.path() / "run.d").native() + std::string("\0/other.d", 9);
    // The count of 9 given for the suffix covers the NUL and the eight characters of "/other.d";
    // without it the string would end at the NUL and the suffix would be empty. The NUL has to
    // survive in the path for the test to mean anything.
    auto reader = Reader::open(fs::path(text));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().display(), "parse error: AcqData directory not found");
}

TEST(Open, SymbolicLinksAreFollowed) {
    TempDir tmp;
    write_folder(tmp.path() / "real.d", scans_folder(196, {0, 0}));
    fs::create_directories(tmp.path() / "link.d");
    // Only AcqData is a link, while link.d is a real directory. The name must therefore come from
    // the path that was opened and not from where the data lies.
    fs::create_directory_symlink(tmp.path() / "real.d" / "AcqData", tmp.path() / "link.d" / "AcqData");
    auto reader = Reader::open(tmp.path() / "link.d");
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->source_file_name(), "link.d");
    EXPECT_EQ(reader->msscan().records.size(), 2u);
}

// ---- the folder's name -------------------------------------------------------------------------

TEST(SourceFileName, LastComponentOfTheOpenedPath) {
    struct Case {
        std::string folder;  // created below the temporary directory
        std::string suffix;  // appended to the folder's path before opening
        std::string expected;
    };
    // "/sub/.." leads back to the same folder but ends in "..", which is no name, so "bundle.d"
    // stands in. Bytes that are not UTF-8 become U+FFFD (EF BF BD): 0xFF gives one, and C0 AF
    // gives two, since C0 cannot start a sequence and AF is a stray continuation byte. Valid
    // two-byte and four-byte sequences stay. The file system must accept such names for the
    // folders to be created.
    const std::vector<Case> cases = {
        {"run7.d", "", "run7.d"},
        {"run7.d", "/", "run7.d"},
        {"run7.d", "//", "run7.d"},
        {"run7.d", "/.", "run7.d"},
        {"run7.d", "/sub/..", "bundle.d"},
        {"caf\xC3\xA9.d", "", "caf\xC3\xA9.d"},
        {"run\xFF.d", "", "run\xEF\xBF\xBD.d"},
        // A truncated three-byte sequence is one replacement character, the next byte stays.
        {"a\xE2\x82.d", "", "a\xEF\xBF\xBD.d"},
        {"\xC0\xAF.d", "", "\xEF\xBF\xBD\xEF\xBF\xBD.d"},
        {"\xF0\x9F\x98\x80.d", "", "\xF0\x9F\x98\x80.d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + c.suffix);
        TempDir tmp;
        FolderSpec spec = scans_folder(196, {0});
        write_folder(tmp.path() / c.folder, spec);
        // The directory must exist, because the system resolves "sub/.." by entering sub first.
        fs::create_directories(tmp.path() / c.folder / "sub");
        // The suffix is joined as text. With the path operator, a suffix starting with "/" would
        // count as an absolute path and replace the folder's path.
        auto reader = Reader::open(fs::path((tmp.path() / c.folder).native() + c.suffix));
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(reader->source_file_name(), c.expected);
        // The run metadata carries the name separately, so it is checked to have received the same
        // cleaned form.
        EXPECT_EQ(reader->run_metadata().source_file_name, c.expected);
    }
}

TEST(SourceFileName, PathsWithoutALastComponent) {
    // The function works on the path's text, so none of these have to exist. A trailing slash or
    // "." is skipped, but ".." is not resolved: "/data/run7.d/.." gives "bundle.d" and not "data".
    for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
             {"/", "bundle.d"},
             {"//", "bundle.d"},
             {"", "bundle.d"},
             {".", "bundle.d"},
             {"..", "bundle.d"},
             {"/data/run7.d/..", "bundle.d"},
             {"/data/run7.d/", "run7.d"},
             {"run7.d", "run7.d"},
             {"./run7.d/./", "run7.d"},
         }) {
        // The quotes make the empty path visible in a failure message.
        EXPECT_EQ(tarnwick::source_file_name_of(path), expected) << '"' << path << '"';
    }
}

TEST(SourceFileName, EmptyPathOpensTheWorkingDirectory) {
    TempDir tmp;
    write_folder(tmp.path(), scans_folder(196, {0, 0, 0}));
    // The working directory belongs to the whole process. It is restored straight after opening
    // and before the first ASSERT, because a failing ASSERT would return and leave later tests
    // running inside a directory that is about to be removed.
    const fs::path saved = fs::current_path();
    fs::current_path(tmp.path());
    auto reader = Reader::open("");
    fs::current_path(saved);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->source_file_name(), "bundle.d");
    EXPECT_EQ(reader->msscan().records.size(), 3u);
    // The stored path stays relative to the working directory at the time of opening. Once that
    // directory changes, as it has here, the path no longer names the file.
    EXPECT_EQ(reader->profile_path(), fs::path("AcqData/MSProfile.bin"));
}

// ---- instrument term, analyzer, and whether calibrations are loaded ------------------------------

TEST(Open, InstrumentAndAnalyzerFromDevicesXmlOrTheRecordLayout) {
    // A missing device means that no Devices.xml content is given, which leaves the record stride
    // as the only source for the term and the analyzer.
    struct Case {
        std::uint32_t stride;
        std::optional<DeviceSpec> device;
        std::string accession;
        std::string name;
        Analyzer analyzer;
    };
    // The first two names share accession MS:1000461 in the table, so the name is what tells the
    // layouts apart. The generic name, under MS:1000490, is for a device whose model is not
    // recognized.
    const std::string qtof = "Agilent Q-TOF", qqq = "Agilent QQQ", generic = "Agilent instrument model";
    // Name and model are looked up independently, ignoring case and surrounding whitespace, but
    // must match in full. "tandemQUADRUPOLE" with "g6550A" thus gives a Q-TOF term with analyzer
    // Tqms. "Q-TOF" with "G6530AX" matches neither: the analyzer comes from stride 196 and the
    // term is the generic one, not the QQQ term of the layout.
    const std::vector<Case> cases = {
        {220, std::nullopt, "MS:1000461", qtof, Analyzer::Tofms},
        {216, std::nullopt, "MS:1000461", qtof, Analyzer::Tofms},
        {284, std::nullopt, "MS:1000461", qtof, Analyzer::Tofms},
        {196, std::nullopt, "MS:1000461", qqq, Analyzer::Tqms},
        {186, std::nullopt, "MS:1000461", qqq, Analyzer::Tqms},
        // The name decides the analyzer, the model the term; the stride only fills in.
        {186, DeviceSpec{"QTOF", "G6530A"}, "MS:1002786", "6530A Q-TOF LC/MS", Analyzer::Tofms},
        {220, DeviceSpec{"qtof", "g6530b"}, "MS:1002787", "6530B Q-TOF LC/MS", Analyzer::Tofms},
        {220, DeviceSpec{"TandemQuadrupole", "G6410A"}, "MS:1003526", "6410A Triple Quadrupole LC/MS",
         Analyzer::Tqms},
        {196, DeviceSpec{"tandemQUADRUPOLE", "g6550A"}, "MS:1002784", "6550A iFunnel Q-TOF LC/MS",
         Analyzer::Tqms},
        {196, DeviceSpec{"Q-TOF", "G6530AX"}, "MS:1000490", generic, Analyzer::Tqms},
        {220, DeviceSpec{"tandem quadrupole", "G6530C"}, "MS:1000490", generic, Analyzer::Tofms},
        {220, DeviceSpec{"QTOFX", "G6530"}, "MS:1000490", generic, Analyzer::Tofms},
        {196, DeviceSpec{"\n  QTOF \t", "  G6530A\r\n"}, "MS:1002786", "6530A Q-TOF LC/MS", Analyzer::Tofms},
        // An empty name gives no device at all: the stride decides both.
        {196, DeviceSpec{"", "G6530A"}, "MS:1000461", qqq, Analyzer::Tqms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stride << " " << (c.device ? *c.device->name : "-") << " "
                                        << (c.device ? *c.device->model : "-"));
        TempDir tmp;
        // Two scans make the calibration count, 2 or 0, differ from a single default value.
        FolderSpec spec = scans_folder(c.stride, {1, 1});
        spec.default_mass_cal_xml = typical_default_xml();
        if (c.device) spec.devices_xml = devices_xml({*c.device});
        write_folder(tmp.path() / "run.d", spec);
        auto reader = Reader::open(tmp.path() / "run.d");
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(reader->instrument(), (CvTerm{c.accession, c.name}));
        EXPECT_EQ(reader->analyzer(), c.analyzer);
        EXPECT_EQ(reader->run_metadata().instrument, (CvTerm{c.accession, c.name}));
        // Calibrations follow the record layout alone.
        EXPECT_EQ(reader->calibrations().size(), raw::is_qtof_stride(c.stride) ? 2u : 0u);
        // Device information is present exactly when the device has a name; a model alone is not
        // enough. The name test must come after the check for a device, since it dereferences the
        // optional.
        if (c.device && !c.device->name->empty()) {
            ASSERT_TRUE(reader->device_info());
        } else {
            EXPECT_FALSE(reader->device_info());
        }
    }
}

TEST(Open, TripleQuadrupoleLayoutReadsNoCalibrationFile) {
    // Both files are broken: reading either would log a warning.
    for (std::uint32_t stride : {196u, 186u}) {
        SCOPED_TRACE(stride);
        TempDir tmp;
        FolderSpec spec = scans_folder(stride, {1, 2});
        spec.default_mass_cal_xml = "<DefaultMassCalibration>";
        // One byte less than the 72-byte header, so the file is refused as soon as it is read.
        spec.mass_cal_bin = Bytes(71, 0);
        write_folder(tmp.path() / "run.d", spec);
        Logs logs;
        auto reader = open_logged(tmp.path() / "run.d", logs);
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(logs, Logs{});
        // The list is empty and not filled with one empty slot per scan, so code that indexes
        // calibrations by scan must check the size first.
        EXPECT_TRUE(reader->calibrations().empty());
    }
}

// ---- polarity ----------------------------------------------------------------------------------

TEST(Open, UnrecognizedPolaritiesAreCountedInOneWarning) {
    // The values 0 and 1 are the recognized ones. A case without counts expects no record.
    struct Case {
        std::uint32_t stride;
        std::vector<std::int32_t> polarities;
        std::optional<std::string> counts;
    };
    // Thirteen scans, three of them changed to -1, leave ten with the value 2. The -1 scans are
    // spread out, so the counts cannot come from adjacent runs.
    std::vector<std::int32_t> mixed(13, 2);
    mixed[0] = mixed[5] = mixed[12] = -1;
    // The counts are listed by ascending signed value and not in scan order: in the last case the
    // largest value occurs first but is printed last, and 0 is left out because it is recognized.
    const std::vector<Case> cases = {
        {196, {0, 1, 0}, std::nullopt},
        {196, {0, 2}, "{2: 1}"},
        {196, mixed, "{-1: 3, 2: 10}"},
        // The 186-byte layout stores 16 bits: 0xFFFF is -1.
        {186, {0xFFFF, 1}, "{-1: 1}"},
        {196,
         {std::numeric_limits<std::int32_t>::max(), 7, std::numeric_limits<std::int32_t>::min(), 0},
         "{-2147483648: 1, 7: 1, 2147483647: 1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counts.value_or("none"));
        TempDir tmp;
        // The strides used here, 196 and 186, load no calibrations, so calibration messages do not
        // mix with the polarity warning.
        FolderSpec spec = scans_folder(c.stride, std::vector<std::int32_t>(c.polarities.size(), 1));
        for (std::size_t i = 0; i < c.polarities.size(); ++i) spec.scans[i].scan.ion_polarity = c.polarities[i];
        write_folder(tmp.path() / "run.d", spec);
        Logs logs;
        auto reader = open_logged(tmp.path() / "run.d", logs);
        ASSERT_TRUE(reader) << reader.error().display();
        Logs expected;
        if (c.counts)
            expected.push_back(warn("run.d: unrecognized IonPolarity values (value: scans) " + *c.counts +
                                    "; polarity left unset for those scans"));
        EXPECT_EQ(logs, expected);
    }
}

TEST(Open, LogOrderIsMetadataThenCalibrationsThenPolarity) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    FolderSpec spec = scans_folder(220, {4});
    // One problem is planted for each stage: this polarity, an unclosed Devices.xml, a mismatched
    // end tag in Contents.xml, and calibration ID 4 with no calibration file to serve it.
    spec.scans[0].scan.ion_polarity = 5;
    spec.devices_xml = "<Devices><Device>";
    spec.contents_xml = "<Contents></Content>";
    write_folder(dir, spec);

    // Obtains the XML library's own error text by parsing the same string through the same
    // wrapper, so the expectation does not depend on the library's wording. Parsing must fail; if
    // it does not, that is reported and an empty string returned.
    auto parser_message = [](const std::string& text) {
        pugi::xml_document doc;
        auto parsed = raw::xml::parse(doc, text);
        EXPECT_FALSE(parsed);
        return parsed ? std::string() : parsed.error();
    };
    Logs logs;
    auto reader = open_logged(dir, logs);
    ASSERT_TRUE(reader) << reader.error().display();
    // The metadata messages name the file by its full path, while the others start with the
    // folder's name alone.
    const std::string acq = (dir / "AcqData").string();
    // The records are compared as a sequence, so a changed order fails as much as changed wording.
    // No record mentions the missing MSMassCal.bin, because there are no defaults to fall back on.
    EXPECT_EQ(logs,
              (Logs{
                  metadata_warn(acq + "/Devices.xml: XML parse failed: " + parser_message(*spec.devices_xml)),
                  metadata_warn(acq + "/Contents.xml: XML parse failed: " + parser_message(*spec.contents_xml)),
                  warn("run.d: DefaultMassCal.xml not found"),
                  warn("run.d: scan index 0: no calibration: parse error: no DefaultMassCal.xml entry for "
                       "CalibrationID Some(4)"),
                  warn("run.d: 1 scans have no usable mass calibration"),
                  warn("run.d: unrecognized IonPolarity values (value: scans) {5: 1}; polarity left unset "
                       "for those scans"),
              }));
    // A metadata file that cannot be parsed costs only its own values; the folder still opens.
    EXPECT_FALSE(reader->device_info());
    EXPECT_FALSE(reader->acquired_time());
}

// ---- calibration assignment --------------------------------------------------------------------

struct CalCase {
    std::string name;
    // One ID per scan, so the length of this list also sets the number of scans in the folder.
    std::vector<std::int32_t> ids;
    std::optional<std::string> default_xml;  // DefaultMassCal.xml
    std::optional<Bytes> mass_cal;           // MSMassCal.bin
    // A directory is created under the file's name after the folder is written. The matching
    // optional above has to be empty then, because the path cannot be a file and a directory at
    // once.
    bool default_is_directory = false;
    bool mass_cal_is_directory = false;
    // The complete expected log, in order. The calibrations below are listed by scan index, with
    // an empty slot for a scan that gets none.
    Logs logs;
    Calibrations calibrations;
};

std::vector<CalCase> calibration_cases() {
    const std::string xml = typical_default_xml();
    const auto defaults = parse_defaults(xml);
    const TofCalibration d1 = default_calibration(defaults, 1);
    const TofCalibration d2 = default_calibration(defaults, 2);
    // A and T0 are the record's own and the polynomial values repeat default entry 2, so the match
    // gives mask kFlags2 and the record is usable.
    const std::vector<double> own = coefficients(0.000572829, 1017.5, kPoly2);
    // With c0 to c5 all zero the mask is 0 whatever the defaults hold, so this record works
    // without DefaultMassCal.xml.
    const std::vector<double> plain = coefficients(0.0005725, 1011.0, {0, 0, 0, 0, 0, 0, 0, 0});
    // Drops c5. A record must have exactly ten values, so no mask can be recovered for this one.
    const std::vector<double> nine(own.begin(), own.begin() + 9);
    // One part in 1e11 is beyond the tolerance of the match, which still accepts one part in 1e13.
    const std::vector<double> off = coefficients(0.000572829, 1017.5, scaled_c0(1 + 1e-11));
    // Fails at a later step than the two above: the zero polynomial gives mask 0, and then A = 0
    // is refused when the calibration is built, hence the different message.
    const std::vector<double> zero_a = coefficients(0.0, 1017.5, {0, 0, 0, 0, 0, 0, 0, 0});
    // Writes the given coefficient lists as consecutive records. The trailing bytes make the
    // payload length no multiple of the record size.
    auto records = [](std::vector<std::vector<double>> list, std::size_t trailing = 0) {
        std::vector<MassCalRecordSpec> specs;
        for (auto& c : list) specs.push_back(MassCalRecordSpec{std::move(c), std::nullopt, 0.0});
        return msmasscal_bytes(specs, trailing);
    };
    const std::string no_match =
        "parse error: MSMassCal.bin Polynomial values match no DefaultMassCal.xml entry, so their "
        "ValueUseFlags are unknown; using DefaultMassCal.xml";

    // An entry that parses but cannot become a calibration, and a file that does not parse.
    DefaultMassCalSpec bad_entry_spec;
    bad_entry_spec.entries = typical_cal_entries();
    // Entry 3 has A = 0 and entry 4 a range from 5 down to 1. Both parse, and they fail only when
    // a scan asks for them, so a folder that never uses these IDs would not log them.
    bad_entry_spec.entries.push_back(cal_entry(3, 0.0, 1000.0, {0, 0, 0, 0, 0, 0, 0, 0}, 0));
    bad_entry_spec.entries.push_back(cal_entry(4, 0.0005, 1000.0, {5, 1, 0, 0, 0, 0, 0, 0}, 0));
    const std::string bad_entry_xml = defaultmasscal_xml(bad_entry_spec);
    const std::string malformed_xml = "<DefaultMassCalibration><DefaultCalibrations>";
    // The expected message comes from the parser itself. If the text did parse, the message would
    // be empty and the comparison of the log would fail.
    auto parse_failure = raw::defaultmasscal::parse_str(malformed_xml);
    const std::string malformed_message = parse_failure ? "" : parse_failure.error().display();
    std::string latin1_xml = xml;
    // A lone 0xE9 followed by a space is not valid UTF-8. Inside a comment it leaves the XML well
    // formed, so the encoding is the only thing wrong. The marker must be present, since inserting
    // at npos throws.
    latin1_xml.insert(latin1_xml.find("<Version>"), "<!-- \xE9 -->");

    using tarnwick::cat;
    auto none_for = [](std::int32_t id) {
        return cat("no calibration: parse error: no DefaultMassCal.xml entry for CalibrationID Some(", id, ")");
    };
    std::vector<CalCase> cases;

    // The first problem of a kind is a warning and later ones are debug records. This goes by kind
    // and not by ID: scan 2 is the first with ID 4 and is still logged at debug.
    cases.push_back({"neither file", {3, 3, 4}, std::nullopt, std::nullopt, false, false,
                     {warn("run.d: DefaultMassCal.xml not found"),
                      warn("run.d: scan index 0: " + none_for(3)), debug("run.d: scan index 1: " + none_for(3)),
                      debug("run.d: scan index 2: " + none_for(4)),
                      warn("run.d: 3 scans have no usable mass calibration")},
                     {std::nullopt, std::nullopt, std::nullopt}});
    cases.push_back({"defaults only", {2, 1, 2}, xml, std::nullopt, false, false,
                     {info("run.d: MSMassCal.bin not found; using DefaultMassCal.xml")},
                     {d2, d1, d2}});
    // Negative IDs are looked up and printed like any other. The total counts scans 1 and 3.
    cases.push_back({"defaults, some IDs without an entry", {2, 9, 1, -3}, xml, std::nullopt, false, false,
                     {info("run.d: MSMassCal.bin not found; using DefaultMassCal.xml"),
                      warn("run.d: scan index 1: " + none_for(9)), debug("run.d: scan index 3: " + none_for(-3)),
                      warn("run.d: 2 scans have no usable mass calibration")},
                     {d2, std::nullopt, d1, std::nullopt}});
    // Nothing at all is logged when each scan gets its own record, and the results differ from the
    // default because A and T0 come from the record.
    cases.push_back({"every record usable", {2, 2}, xml, records({own, own}), false, false, {},
                     {record_calibration(own, kFlags2), record_calibration(own, kFlags2)}});
    // Without a one-to-one match between records and scans the file is refused as a whole,
    // although the first three records would be usable by themselves.
    cases.push_back({"one record more than scans", {2, 1, 2}, xml, records({own, own, own, own}), false, false,
                     {warn("run.d: MSMassCal.bin has 4 records but MSScan.bin has 3 scans; using "
                           "DefaultMassCal.xml")},
                     {d2, d1, d2}});
    cases.push_back({"MSMassCal.bin shorter than its header", {1}, xml, Bytes(71, 0), false, false,
                     {warn("run.d: MSMassCal.bin: parse error: MSMassCal.bin is 71 bytes, shorter than its "
                           "72-byte header; using DefaultMassCal.xml")},
                     {d1}});
    cases.push_back({"MSMassCal.bin is a directory", {1}, xml, std::nullopt, false, true,
                     {warn("run.d: MSMassCal.bin: I/O error: Is a directory; using DefaultMassCal.xml")},
                     {d1}});
    // Scan 0 has nine values and scan 1 a c0 that is slightly off, so both fall back to entry 2.
    // Scan 2 keeps its record. Scan 3 has A = 0 and falls back to entry 1. Three fallbacks are
    // counted, and the first one is the warning.
    cases.push_back({"unusable records fall back, first as a warning", {2, 2, 2, 1}, xml,
                     records({nine, off, own, zero_a}), false, false,
                     {warn("run.d: scan index 0: " + no_match), debug("run.d: scan index 1: " + no_match),
                      debug("run.d: scan index 3: parse error: invalid Traditional calibration coefficients A=0, "
                            "T0=1017.5; using DefaultMassCal.xml"),
                      warn("run.d: 3 scans fell back to DefaultMassCal.xml")},
                     {d2, d2, record_calibration(own, kFlags2), d1}});
    // Scan 0 loses its record and then finds no entry for ID 7. It is logged for both steps, each
    // as the first of its kind, and is counted in both totals.
    cases.push_back({"a failed record and no default count twice", {7, 2}, xml, records({nine, own}), false,
                     false,
                     {warn("run.d: scan index 0: " + no_match), warn("run.d: scan index 0: " + none_for(7)),
                      warn("run.d: 1 scans fell back to DefaultMassCal.xml"),
                      warn("run.d: 1 scans have no usable mass calibration")},
                     {std::nullopt, record_calibration(own, kFlags2)}});
    // IDs 5 and 6 have no entry anywhere, which does not matter as long as the records are usable:
    // no scan is reported.
    cases.push_back({"records without correction need no defaults", {5, 6}, std::nullopt,
                     records({plain, plain}), false, false, {warn("run.d: DefaultMassCal.xml not found")},
                     {record_calibration(plain, 0), record_calibration(plain, 0)}});
    cases.push_back({"no defaults and MSMassCal.bin missing: no information record", {1}, std::nullopt,
                     std::nullopt, false, false,
                     {warn("run.d: DefaultMassCal.xml not found"), warn("run.d: scan index 0: " + none_for(1)),
                      warn("run.d: 1 scans have no usable mass calibration")},
                     {std::nullopt}});
    // One record and 83 stray bytes make 84 + 83 = 167, one byte short of two records. A damaged
    // file is reported even without defaults, whereas a missing one is not.
    cases.push_back({"no defaults, broken MSMassCal.bin still warns", {1}, std::nullopt, records({own}, 83),
                     false, false,
                     {warn("run.d: DefaultMassCal.xml not found"),
                      warn("run.d: MSMassCal.bin: parse error: MSMassCal.bin payload of 167 bytes is not a "
                           "multiple of the 84-byte record; using DefaultMassCal.xml"),
                      warn("run.d: scan index 0: " + none_for(1)),
                      warn("run.d: 1 scans have no usable mass calibration")},
                     {std::nullopt}});
    // Scans 0 and 1 fail for different reasons, but both count as having no calibration, so the
    // second is only a debug record. Scan 3 uses entry 2 of the same file, which the bad entries
    // do not affect.
    cases.push_back({"default entries that are no calibration", {3, 4, 3, 2}, bad_entry_xml, std::nullopt, false,
                     false,
                     {info("run.d: MSMassCal.bin not found; using DefaultMassCal.xml"),
                      warn("run.d: scan index 0: no calibration: parse error: invalid Traditional calibration "
                           "coefficients A=0, T0=1000"),
                      debug("run.d: scan index 1: no calibration: parse error: Polynomial calibration range is "
                            "inverted: 5 > 1"),
                      debug("run.d: scan index 2: no calibration: parse error: invalid Traditional calibration "
                            "coefficients A=0, T0=1000"),
                      warn("run.d: 3 scans have no usable mass calibration")},
                     {std::nullopt, std::nullopt, std::nullopt, d2}});
    // A file that does not parse counts as having no entries, so the scan is then reported like
    // one with an unknown ID.
    cases.push_back({"DefaultMassCal.xml does not parse", {1}, malformed_xml, std::nullopt, false, false,
                     {warn("run.d: " + malformed_message), warn("run.d: scan index 0: " + none_for(1)),
                      warn("run.d: 1 scans have no usable mass calibration")},
                     {std::nullopt}});
    // The record is intact but has a nonzero polynomial, so it needs the defaults for its mask.
    // Losing them costs the scan both its record and its fallback.
    cases.push_back({"DefaultMassCal.xml is not UTF-8", {1}, latin1_xml, records({own}), false, false,
                     {warn("run.d: I/O error: stream did not contain valid UTF-8"),
                      warn("run.d: scan index 0: " + no_match), warn("run.d: scan index 0: " + none_for(1)),
                      warn("run.d: 1 scans fell back to DefaultMassCal.xml"),
                      warn("run.d: 1 scans have no usable mass calibration")},
                     {std::nullopt}});
    // The unreadable defaults are reported once, and the record still serves because its
    // polynomial is zero.
    cases.push_back({"DefaultMassCal.xml is a directory", {1}, std::nullopt, records({plain}), true, false,
                     {warn("run.d: I/O error: Is a directory")}, {record_calibration(plain, 0)}});
    return cases;
}

TEST(LoadCalibrations, EachScanGetsItsRecordElseItsDefaultElseNone) {
    for (const CalCase& c : calibration_cases()) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path dir = tmp.path() / "run.d";
        FolderSpec spec = scans_folder(220, c.ids);
        spec.default_mass_cal_xml = c.default_xml;
        spec.mass_cal_bin = c.mass_cal;
        write_folder(dir, spec);
        // Must come after write_folder, so that the folder is written before a directory takes the
        // place of one of its files.
        if (c.default_is_directory) fs::create_directories(dir / "AcqData" / "DefaultMassCal.xml");
        if (c.mass_cal_is_directory) fs::create_directories(dir / "AcqData" / "MSMassCal.bin");

        Logs logs;
        auto reader = open_logged(dir, logs);
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(logs, c.logs);
        ASSERT_EQ(reader->calibrations().size(), c.calibrations.size());
        for (std::size_t i = 0; i < c.calibrations.size(); ++i) {
            SCOPED_TRACE(i);
            // Presence is compared first, so the dereference below happens only when both sides
            // hold a calibration.
            ASSERT_EQ(reader->calibrations()[i].has_value(), c.calibrations[i].has_value());
            if (c.calibrations[i]) {
                EXPECT_EQ(*reader->calibrations()[i], *c.calibrations[i]);
            }
        }
    }
}

TEST(LoadCalibrations, DisabledLevelsChangeNeitherCountsNorDecisions) {
    // Several problems of each kind: at Warn only the first of each and the totals appear; with
    // logging off nothing reaches the sink; the calibrations are the same every time.
    const std::string xml = typical_default_xml();
    // Nine values are one too few, which makes the record unusable whatever the values are.
    const std::vector<double> nine(9, 1.0);
    const std::vector<double> own = coefficients(0.000572829, 1017.5, kPoly2);
    std::vector<MassCalRecordSpec> specs;
    for (const auto& c : {nine, nine, own, nine, nine})
        specs.push_back(MassCalRecordSpec{c, std::nullopt, 0.0});
    TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    // The records of scans 0, 1, 3 and 4 fail. Scans 1 and 4 also have ID 8, which has no default,
    // so four scans fall back and two end without a calibration.
    FolderSpec spec = scans_folder(220, {2, 8, 2, 1, 8});
    spec.default_mass_cal_xml = xml;
    spec.mass_cal_bin = msmasscal_bytes(specs);
    write_folder(dir, spec);

    // The same folder is opened three times and only the level differs, so any difference between
    // the calibrations would come from logging.
    Logs trace, warnings, off;
    auto at_trace = open_logged(dir, trace, Level::Trace);
    auto at_warn = open_logged(dir, warnings, Level::Warn);
    auto at_off = open_logged(dir, off, Level::Off);
    ASSERT_TRUE(at_trace && at_warn && at_off);
    // Four failed records, two scans without a default, and the two totals.
    EXPECT_EQ(trace.size(), 4u + 2u + 2u);
    const Logs expected_warnings = {
        warn("run.d: scan index 0: parse error: MSMassCal.bin Polynomial values match no DefaultMassCal.xml "
             "entry, so their ValueUseFlags are unknown; using DefaultMassCal.xml"),
        warn("run.d: scan index 1: no calibration: parse error: no DefaultMassCal.xml entry for "
             "CalibrationID Some(8)"),
        warn("run.d: 4 scans fell back to DefaultMassCal.xml"),
        warn("run.d: 2 scans have no usable mass calibration"),
    };
    EXPECT_EQ(warnings, expected_warnings);
    EXPECT_EQ(off, Logs{});
    Logs trace_warnings;
    // Keeping just the warnings of the full log must give the same list as opening at Warn: the
    // choice of which problem comes first cannot depend on the level in force.
    for (const auto& r : trace)
        if (r.level == Level::Warn) trace_warnings.push_back(r);
    EXPECT_EQ(trace_warnings, expected_warnings);
    EXPECT_EQ(at_trace->calibrations(), at_warn->calibrations());
    EXPECT_EQ(at_trace->calibrations(), at_off->calibrations());
    ASSERT_EQ(at_off->calibrations().size(), 5u);
    EXPECT_FALSE(at_off->calibrations()[1]);
    // Scan 2 is the one with a usable record, so even with logging off it must keep that record
    // and not get the default.
    ASSERT_TRUE(at_off->calibrations()[2]);
    EXPECT_EQ(at_off->calibrations()[2]->source(), CalibrationSource::MassCalRecord);
}

// ---- recovering the ValueUseFlags of a record ----------------------------------------------------

TEST(PolynomialFlags, MaskOfTheMatchingDefaultEntry) {
    // Two entries with the same polynomial values but different masks: the scan's own ID wins,
    // otherwise the first in document order.
    const std::array<double, 8> one_term = {10, 20, 0.5, 0, 0, 0, 0, 0};
    DefaultMassCalSpec spec;
    spec.entries = {cal_entry(1, 0.0005, 1000, one_term, 1), cal_entry(2, 0.0005, 1000, one_term, 2),
                    cal_entry(5, 0.0005, 1000, kPoly2, kFlags2)};
    const auto defaults = parse_defaults(defaultmasscal_xml(spec));
    // An empty list stands for a folder without usable defaults.
    const std::vector<DefaultCalibration> none;

    // The pointer refers to one of the two lists above, which outlive the cases. An empty id
    // stands for a scan without a calibration ID.
    struct Case {
        std::string name;
        std::vector<double> coefficients;
        std::optional<std::int32_t> id;
        const std::vector<DefaultCalibration>* defaults;
        std::optional<std::uint32_t> mask;  // none: the no-match error
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> range_off = coefficients(1, 0, kPoly2);
    // Index 3 is the upper range bound. With c0 to c5 unchanged, the bound alone must prevent the
    // match.
    range_off[3] *= 1 + 1e-11;
    std::vector<double> nan_c5 = coefficients(1, 0, {0, 0, 0, 0, 0, 0, 0, 0});
    // Index 9 is c5, the last value. NaN compares unequal to zero, so the record does not count as
    // one without correction.
    nan_c5[9] = nan;
    // The lists of nine and eleven zeros must fail, which shows that the length is checked before
    // the rule that zero coefficients mean mask 0. An ID whose entry does not match falls through
    // to the others: ID 1 with the values of entry 5 gives the mask of entry 5.
    const std::vector<Case> cases = {
        {"own ID", coefficients(1, 0, one_term), 2, &defaults, 2},
        {"ID of no entry", coefficients(1, 0, one_term), 7, &defaults, 1},
        {"no ID", coefficients(1, 0, one_term), std::nullopt, &defaults, 1},
        {"own ID's entry does not match: first match overall", coefficients(1, 0, kPoly2), 1, &defaults, kFlags2},
        {"one part in 1e13 matches", coefficients(1, 0, scaled_c0(1 + 1e-13)), 5, &defaults, kFlags2},
        {"one part in 1e11 does not", coefficients(1, 0, scaled_c0(1 + 1e-11)), 5, &defaults, std::nullopt},
        {"range bounds are compared too", range_off, 5, &defaults, std::nullopt},
        {"c0 to c5 all zero: mask 0 without defaults", coefficients(1, 0, {3, 4, 0, 0, 0, 0, 0, 0}), 1, &none, 0u},
        {"negative zeros are zero", coefficients(1, 0, {0, 0, -0.0, 0, -0.0, 0, 0, -0.0}), 1, &none, 0u},
        {"NaN is not zero", nan_c5, 1, &none, std::nullopt},
        {"nine coefficients", std::vector<double>(9, 0.0), 1, &defaults, std::nullopt},
        {"eleven coefficients", std::vector<double>(11, 0.0), 1, &defaults, std::nullopt},
        {"no defaults", coefficients(1, 0, kPoly2), 5, &none, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mask = tarnwick::polynomial_flags(c.coefficients, c.id, *c.defaults);
        if (c.mask) {
            ASSERT_TRUE(mask) << mask.error().display();
            EXPECT_EQ(*mask, *c.mask);
        } else {
            // The streamed mask is read only if the assertion fails, which is when there is one to
            // read.
            ASSERT_FALSE(mask) << *mask;
            // The function's own message ends here. The scan index in front and the "using
            // DefaultMassCal.xml" at the end of the logged form are added while calibrations are
            // loaded.
            EXPECT_EQ(mask.error().display(),
                      "parse error: MSMassCal.bin Polynomial values match no DefaultMassCal.xml entry, so "
                      "their ValueUseFlags are unknown");
        }
    }
}

TEST(LoadCalibrations, RecordsTakeTheMaskOfTheirOwnEntry) {
    // Same polynomial values under IDs 1 (power 0) and 2 (power 1): the record's calibration
    // follows the scan's calibration ID, and falls back to the first entry for unknown IDs.
    const std::array<double, 8> one_term = {10, 20, 0.5, 0, 0, 0, 0, 0};
    DefaultMassCalSpec xml;
    xml.entries = {cal_entry(1, 0.0005, 1000, one_term, 1), cal_entry(2, 0.0005, 1000, one_term, 2)};
    // A and T0 differ from the entries' 0.0005 and 1000, so a calibration taken from the defaults
    // by mistake would be noticed.
    const std::vector<double> own = coefficients(0.0006, 990, one_term);
    TempDir tmp;
    FolderSpec spec = scans_folder(220, {2, 7, 1});
    spec.default_mass_cal_xml = defaultmasscal_xml(xml);
    spec.mass_cal_bin = msmasscal_bytes({{own, std::nullopt, 0.0}, {own, std::nullopt, 0.0}, {own, std::nullopt, 0.0}});
    write_folder(tmp.path() / "run.d", spec);
    Logs logs;
    auto reader = open_logged(tmp.path() / "run.d", logs);
    ASSERT_TRUE(reader);
    // ID 7 has no entry, but nothing is logged because the record finds its mask through its
    // values and no default is needed.
    EXPECT_EQ(logs, Logs{});
    const auto& cals = reader->calibrations();
    ASSERT_EQ(cals.size(), 3u);
    for (const auto& cal : cals) ASSERT_TRUE(cal);
    using Terms = std::vector<std::pair<std::uint32_t, double>>;
    // Each term pairs a power with its coefficient. ID 2 gives mask 2, so bit 1 places c0 = 0.5 at
    // power 1. ID 7 matches no entry by ID and takes mask 1 from the first match, which gives
    // power 0, the same as ID 1.
    EXPECT_EQ(cals[0]->polynomial().terms, (Terms{{1, 0.5}}));
    EXPECT_EQ(cals[1]->polynomial().terms, (Terms{{0, 0.5}}));
    EXPECT_EQ(cals[2]->polynomial().terms, (Terms{{0, 0.5}}));
    for (const auto& cal : cals) {
        EXPECT_EQ(cal->source(), CalibrationSource::MassCalRecord);
        // Exact comparison works here because the value is stored in the file as written and not
        // recomputed.
        EXPECT_EQ(cal->a(), 0.0006);
    }
}

}  // namespace
