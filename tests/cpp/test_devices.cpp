// The device files: their decoders on the real folders and on byte tables from the fixture
// writer, and their assembly on generated folders (the library's own path, under the sanitizers).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "tarnwick/devices/devices.hpp"
#include "tarnwick/raw/dad_spectra.hpp"
#include "tarnwick/raw/folder_xml.hpp"
#include "tarnwick/raw/ms_actuals.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/signal_trace.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/devices.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = tarnwick_fixture;
namespace st = tarnwick::raw::signal_trace;
namespace ds = tarnwick::raw::dad_spectra;
namespace ma = tarnwick::raw::ms_actuals;
using fx::Bytes;

// Root of the recorded folders; the assembly tests further down write their own under temporary
// directories instead.
const fs::path kData = fs::path(TARNWICK_TEST_DATA);

// Takes value() without a look at the error, so it suits only files that the test data must hold.
Bytes bytes_of(const fs::path& path) { return tarnwick::raw::read_file(path).value(); }

// ---- The real folders --------------------------------------------------------------------------

TEST(RealSignalFiles, EveryDescribedSignalDecodes) {
    struct Case {
        const char* folder;
        const char* stem;
        std::size_t signals;
        std::uint32_t first_points;
    };
    // Each stem names a pair of files: the .cd describes the signals and the .cg holds their
    // points. The fixed point count is checked for the first signal alone; every signal is then
    // held to the count in its own description.
    for (const Case& c : {Case{"masshunter.d", "DAD1", 3, 240}, Case{"masshunter.d", "QuatPump1", 7, 961},
                          Case{"masshunter.d", "TCC1", 2, 24}, Case{"black.D", "BinPump1", 6, 40},
                          Case{"black.D", "TCC1", 2, 12}, Case{"yellow.D", "FID1", 1, 10197}}) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.stem);
        const fs::path acq = kData / c.folder / "AcqData";
        auto signals = st::decode_descriptions(bytes_of(acq / (std::string(c.stem) + ".cd")));
        ASSERT_TRUE(signals) << signals.error().display();
        // ASSERT rather than EXPECT, since front() on an empty list is undefined. The expected
        // counts are all above zero, so a match means there is a first signal.
        ASSERT_EQ(signals->size(), c.signals);
        EXPECT_EQ(signals->front().point_count, c.first_points);
        // One .cg serves every signal of its .cd: each description carries the offset of its own
        // block in these shared bytes.
        const Bytes cg = bytes_of(acq / (std::string(c.stem) + ".cg"));
        for (const auto& s : *signals) {
            auto trace = st::decode_trace(cg, s);
            ASSERT_TRUE(trace) << trace.error().display();
            EXPECT_EQ(trace->values.size(), s.point_count);
        }
    }
}

TEST(RealSignalFiles, NamesAndUnitsAsWritten) {
    auto signals = st::decode_descriptions(bytes_of(kData / "masshunter.d" / "AcqData" / "TCC1.cd"));
    ASSERT_TRUE(signals);
    // The last two fields are the block's offset in the .cg and its point count. The offsets show
    // the layout: a block is 16 bytes of time axis and 8 bytes a point, so 24 points take 208
    // bytes and the second block starts at 68 + 208 = 276.
    EXPECT_EQ(*signals, (std::vector<st::SignalDescription>{{"A", "Left Temperature", "\u00b0C", 68, 24},
                                                             {"B", "Right Temperature", "\u00b0C", 276, 24}}));
}

TEST(RealSpectra, MasshunterDad) {
    const fs::path acq = kData / "masshunter.d" / "AcqData";
    auto index = ds::decode_index(bytes_of(acq / "DAD1.sd"));
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(index->unit, "mAU");
    ASSERT_EQ(index->spectra.size(), 240u);
    const Bytes sp = bytes_of(acq / "DAD1.sp");
    std::vector<double> row;
    for (const auto& e : index->spectra) {
        EXPECT_EQ(e.wavelength_count, 276u);
        EXPECT_EQ(e.first_nm, 250.0);
        EXPECT_EQ(e.last_nm, 800.0);
        // decode_spectrum writes into the caller's buffer, so the row must have the entry's
        // wavelength count before the call. Here 276 wavelengths from 250 to 800 nm are 275 steps
        // of 2 nm.
        row.resize(e.wavelength_count);
        ASSERT_TRUE(ds::decode_spectrum(sp, e, row));
        // The index in the .sd repeats the end values of each spectrum in the .sp. Comparing them
        // ties the two files together: a wrong offset or value width would show here. The match is
        // exact, without a tolerance.
        EXPECT_EQ(row.front(), e.first_value);
        EXPECT_EQ(row.back(), e.last_value);
    }
}

TEST(RealActuals, BlackDefinesAndRecordsThem) {
    const fs::path acq = kData / "black.D" / "AcqData";
    auto text = tarnwick::raw::read_text_file(acq / "MSActualDefs.xml");
    ASSERT_TRUE(text);
    auto definitions = ma::decode_definitions(*text);
    ASSERT_TRUE(definitions) << definitions.error().display();
    EXPECT_EQ(definitions->size(), 87u);
    EXPECT_EQ(definitions->front(), (ma::Definition{361, "Min Range", 4, "Points"}));
    auto records = ma::decode_records(bytes_of(acq / "MSPeriodicActuals.bin"));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 100u);
    // The ID 361 is what links a record to its definition, here the first of each. The time is
    // copied from the record itself, so this line checks the ID and the value but not the time.
    EXPECT_EQ(records->front(), (ma::Record{361, records->front().time_min, 268800}));
}

// ---- Byte tables --------------------------------------------------------------------------------

TEST(SignalTrace, RefusesWhatItCannotRead) {
    fx::SignalFilesSpec good;
    // The two trailing empty fields leave the block offset and the point count to the fixture
    // writer; later tests fill them in to make a description lie about its block.
    good.signals = {{"A", "P", {0, "bar"}, 0.0, 0.5, {1.0, 2.0}, {}, {}}};
    const auto files = fx::signal_files(good);
    struct Case {
        const char* name;
        Bytes cd;
        const char* error;
    };
    Bytes cut = files.cd;
    // The whole .cd is 161 bytes, so 156 remain. The value axis starts at 153 and needs 4 bytes,
    // which leaves it one short: the cut lands inside a field, not between two.
    cut.resize(cut.size() - 5);
    Bytes bad_text = files.cd;
    // The error names offset 80, where the letter's field starts, one byte before its text. The
    // bad byte is quoted as an escape, so the message itself stays readable.
    bad_text[81] = 0xFF;  // the letter
    for (const Case& c : {
             Case{"empty", {}, "parse error: file of 0 bytes is shorter than the 68-byte header"},
             Case{"cut short", cut, "parse error: signal 0 value axis at offset 153 needs 4 bytes but the file has 3 left"},
             Case{"not UTF-8", bad_text, "parse error: signal 0 letter at offset 80 is not UTF-8: \"\\u{ff}\""},
         }) {
        SCOPED_TRACE(c.name);
        auto decoded = st::decode_descriptions(c.cd);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().display(), c.error);
    }
    // A block whose offset and count would overflow when added.
    st::SignalDescription huge{"A", "P", "", std::numeric_limits<std::uint64_t>::max() - 4, 0xFFFFFFFF};
    // The offset is 2^64 - 5, so adding just the 16 bytes of time axis wraps round to 11, which
    // lies inside the file. A bound check has to compare without such a sum.
    EXPECT_FALSE(st::decode_trace(files.cg, huge));
    // Offset 68 and 2 points match the block that the fixture wrote, so the bounds hold and the
    // time axis is the one thing left to refuse.
    st::SignalDescription nan_axis{"A", "P", "", 68, 2};
    Bytes cg = files.cg;
    // The block starts with the start time at 68, and the step follows 8 bytes on. NaN makes every
    // ordered comparison false, so a check written as "step <= 0 is an error" would let it
    // through.
    fx::poke(cg, 76, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(st::decode_trace(cg, nan_axis).error().display(),
              "parse error: signal \"A\": time axis from 0 min in steps of NaN min does not ascend");
}

TEST(DadSpectra, RefusesARecordOffsetPastTheFile) {
    fx::DadFilesSpec spec;
    spec.spectra = {{0.0, 250.0, 2.0, {1.0}, {}, {}, {}, {}}};
    // In 32 bits, 4294967280 + 80 wraps to 64, which would seem to fit in the 244 bytes. The end
    // of the records must be worked out in a wider type or without adding.
    spec.record_offset = 0xFFFFFFF0;
    const auto files = fx::dad_files(spec);
    EXPECT_EQ(ds::decode_index(files.sd).error().display(),
              "parse error: 1 records of 80 bytes at offset 4294967280 do not fit in the 244-byte file");
}

TEST(MsActuals, AWholeNumberOutOfRangeIsNoID) {
    // 4294967296 is 2^32, one past the largest unsigned 32-bit number; cut to 32 bits it would
    // turn into ID 0 instead of an error.
    const std::string xml = fx::actual_definitions_xml({{"4294967296", "Big", "6", ""}});
    EXPECT_EQ(ma::decode_definitions(xml).error().display(),
              "parse error: ActualID \"4294967296\" is not a whole number");
}

TEST(FolderXml, DevicesAndSampleFields) {
    auto devices = tarnwick::raw::folder_xml::decode_device_list(
        "<Devices><Device><Name>DAD</Name><OrdinalNumber>2</OrdinalNumber><Type>x</Type></Device>"
        "<Device><Name> TCC </Name></Device></Devices>");
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    // The file stem is the name followed by the ordinal number. The second device has no ordinal,
    // so its stem is the bare name, with the blanks around it trimmed.
    EXPECT_EQ((*devices)[0].file_stem(), "DAD2");
    // A type that is not a number costs only that field: the device stays in the list.
    EXPECT_EQ((*devices)[0].type, std::nullopt);
    EXPECT_EQ((*devices)[1].file_stem(), "TCC");
}

TEST(FolderXml, MasshunterWorklist) {
    const auto text = tarnwick::raw::read_text_file(kData / "masshunter.d" / "AcqData" / "Worklist.xml");
    ASSERT_TRUE(text);
    const auto worklist = tarnwick::raw::folder_xml::decode_worklist(*text);
    ASSERT_TRUE(worklist) << worklist.error().display();
    EXPECT_EQ(worklist->version, "3.6");
    ASSERT_EQ(worklist->rows.size(), 1u);
    const auto& row = worklist->rows[0];
    ASSERT_GE(row.size(), 3u);
    // A row is a list of pairs in document order, not a map, so the tests can index it. Values
    // stay text, even those that look like numbers.
    EXPECT_EQ(row[0], (std::pair<std::string, std::string>{"JobType", "0"}));
    EXPECT_EQ(row[1], (std::pair<std::string, std::string>{"RunStatus", "-1"}));
    EXPECT_EQ(row[4], (std::pair<std::string, std::string>{"Name", "Shoreline TLE"}));
    EXPECT_EQ(worklist->attributes.size(), 28u);
    EXPECT_EQ(worklist->attributes[1][3], (std::pair<std::string, std::string>{"SystemName", "Sample Name"}));
    EXPECT_EQ(worklist->parameters[0], (std::pair<std::string, std::string>{"LockedRunMode", "0"}));
    // A nested element is named by its path, with the levels joined by a slash.
    EXPECT_EQ(worklist->parameters[1], (std::pair<std::string, std::string>{"Params/OperatorName", "UHPLC-PC\\UHPLC-PC"}));
}

TEST(FolderXml, WorklistOfAnyDepth) {
    // Deep nesting is walked without recursion.
    std::string deep = "<WorklistManager><WorklistInfo><Params>";
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    deep += "x";
    for (int i = 0; i < 20000; ++i) deep += "</a>";
    deep += "</Params></WorklistInfo></WorklistManager>";
    const auto worklist = tarnwick::raw::folder_xml::decode_worklist(deep);
    ASSERT_TRUE(worklist);
    // Only the innermost element holds text, so the 20000 levels give one parameter and not one
    // each.
    ASSERT_EQ(worklist->parameters.size(), 1u);
    EXPECT_EQ(worklist->parameters[0].second, "x");
    // Every level adds "/a" to the path, 2 characters, so the name is 6 + 40000 = 40006 characters
    // long.
    EXPECT_EQ(worklist->parameters[0].first.size(), std::string("Params").size() + 20000 * 2);
    // A root that is never closed is an error, not an empty worklist.
    EXPECT_FALSE(tarnwick::raw::folder_xml::decode_worklist("<WorklistManager>"));
}

// ---- Assembly -----------------------------------------------------------------------------------

fx::FolderSpec one_scan_folder() {
    // A folder with one scan and no device files. Whatever the device readers return for it
    // therefore comes from the extra files that a test adds.
    fx::FolderSpec spec;
    spec.stride = 186;
    fx::FolderScan scan;
    scan.scan.scan_id = 1;
    spec.scans.push_back(scan);
    return spec;
}

tarnwick::Reader open(const fs::path& dir) { return tarnwick::Reader::open(dir).value(); }

TEST(DeviceAssembly, EachFileCostsOnlyItsOwnDataWithOneWarning) {
    fx::TempDir tmp;
    fx::FolderSpec spec = one_scan_folder();
    fx::SignalFilesSpec pump;
    // Signal A is whole. Signal B has its block offset replaced by 2^40, far past the end of the
    // .cg, to show that a bad block does not take its neighbour along.
    pump.signals = {{"A", "Pressure", {0, "bar"}, 0.0, 0.5, {100.0, 101.0}, {}, {}},
                    {"B", "Flow", {0, "mL/min"}, 0.0, 0.5, {0.4}, std::uint64_t{1} << 40, {}}};
    const auto pump_files = fx::signal_files(pump);
    // BinPump1.cg is 124 bytes: a 68-byte header, 32 bytes for the two points of A and 24 for the
    // one point of B. TCC1 fails already in its .cd, so its empty .cg gets no warning of its own.
    spec.extra_files = {{"BinPump1.cd", pump_files.cd}, {"BinPump1.cg", pump_files.cg},
                        {"TCC1.cd", Bytes{1, 2, 3}}, {"TCC1.cg", Bytes{}}};
    const fs::path dir = tmp.path() / "run.d";
    fx::write_folder(dir, spec);
    const tarnwick::Reader reader = open(dir);
    // Capturing starts after the folder is open, so that messages from opening it cannot mix with
    // those of read_signals.
    fx::LogCapture logs(tarnwick::log::Level::Warn);
    const auto signals = tarnwick::devices::read_signals(reader);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].name, "Pressure");
    // The files keep time in minutes and the result is in seconds: a step of 0.5 min becomes 30 s.
    EXPECT_EQ(signals[0].time_sec, (std::vector<double>{0.0, 30.0}));
    EXPECT_EQ(logs.take(), (std::vector<fx::LogRecord>{
                               fx::warn("run.d: BinPump1.cg: parse error: signal \"B\": block of 1 points at offset "
                                        "1099511627776 does not lie within the 124-byte file; 1 of 2 signals is "
                                        "left out"),
                               fx::warn("run.d: TCC1.cd: parse error: file of 3 bytes is shorter than the 68-byte "
                                        "header; its signals are left out"),
                           }));
}

TEST(DeviceAssembly, AFolderWithoutDeviceFilesIsQuiet) {
    fx::TempDir tmp;
    const fs::path dir = tmp.path() / "run.d";
    fx::write_folder(dir, one_scan_folder());
    const tarnwick::Reader reader = open(dir);
    fx::LogCapture logs;
    EXPECT_TRUE(tarnwick::devices::read_signals(reader).empty());
    EXPECT_TRUE(tarnwick::devices::read_wavelength_spectra(reader).empty());
    EXPECT_TRUE(tarnwick::devices::read_actuals(reader).empty());
    EXPECT_TRUE(tarnwick::devices::read_sample_info(reader).empty());
    EXPECT_TRUE(tarnwick::devices::read_devices(reader).empty());
    // A folder without device files is an ordinary one, so none of the five readers may log about
    // it.
    EXPECT_TRUE(logs.take().empty());
}

TEST(DeviceAssembly, SignalsBeyondTheCapAreLeftOut) {
    fx::TempDir tmp;
    fx::FolderSpec spec = one_scan_folder();
    fx::SignalFilesSpec big;
    // The first signal claims 0x80000000 points although it holds one. With the single point of
    // the second, the sum is 2147483648 + 1 = 2147483649.
    big.signals = {{"A", "P", {0, ""}, 0.0, 1.0, {1.0}, {}, 0x80000000u}, {"B", "Q", {0, ""}, 0.0, 1.0, {1.0}, {}, {}}};
    const auto files = fx::signal_files(big);
    spec.extra_files = {{"X1.cd", files.cd}, {"X1.cg", files.cg}};
    const fs::path dir = tmp.path() / "run.d";
    fx::write_folder(dir, spec);
    const tarnwick::Reader reader = open(dir);
    fx::LogCapture logs(tarnwick::log::Level::Warn);
    EXPECT_TRUE(tarnwick::devices::read_signals(reader).empty());
    // The cap of 134217728 (2^27) applies to the sum over the .cd, so Q is lost too although its
    // own block is whole. This differs from a block out of bounds, which costs one signal.
    EXPECT_EQ(logs.take(), (std::vector<fx::LogRecord>{fx::warn(
                               "run.d: X1.cd: its signals hold 2147483649 points, more than the 134217728 read; "
                               "its signals are left out")}));
}

}  // namespace
