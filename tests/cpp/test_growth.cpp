// A folder being acquired: read up to what is whole now, at every cut of the instrument's writes,
// the scans already read never changing and the finished run's spectra reached bit for bit; no
// warning on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "tarnwick/growth/growth.hpp"
#include "tarnwick/run/run.hpp"
#include "tarnwick_fixture/acquisition.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/icp.hpp"
#include "tarnwick_fixture/items.hpp"
#include "tarnwick_fixture/logcapture.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace {

namespace fs = std::filesystem;
using RunPtr = std::unique_ptr<tarnwick::Run>;
using Lease = tarnwick::Run::Lease;
using namespace tarnwick_fixture;

// A Q-TOF run of 284-byte records, each scan with a run-length profile and a centroid block.
void write_two_block_folder(const fs::path& dir, std::size_t scans) {
    // Scan i gets the id 10 + i, the third intensity 9 + i and the first centroid mass 500.25 + i.
    // No two scans are alike, so a repeated or swapped one shows, and the threaded test below
    // checks its final records against the same id rule.
    FolderSpec spec;
    spec.stride = 284;
    for (std::size_t i = 0; i < scans; ++i) {
        FolderScan scan;
        scan.scan.scan_id = static_cast<std::uint32_t>(10 + i);
        scan.scan.retention_time_min = 0.05 * static_cast<double>(i);
        scan.scan.calibration_id = 2;
        const std::vector<std::int64_t> intensities = {0, 4, static_cast<std::int64_t>(9 + i), 0, 3};
        ProfileBlock profile = run_length_block(35920.0, 0.5, intensities);
        // The parameters are read while the block still owns its bytes; the move that follows has
        // to come second.
        scan.scan.first_block = profile.params();
        scan.profile_block = std::move(profile.bytes);
        ParamsSpec centroid;
        centroid.format_id = 3;
        // Has to agree with the two masses and two intensities packed into the centroid block
        // below.
        centroid.point_count = 2;
        scan.scan.second_block = centroid;
        scan.centroid_block = peak_block_format3(std::vector<double>{500.25 + static_cast<double>(i), 501.5},
                                                 std::vector<float>{10.0f, 3.5f});
        spec.scans.push_back(std::move(scan));
    }
    spec.default_mass_cal_xml = typical_default_mass_cal_xml();
    spec.contents_xml = contents_xml("2026-05-01T10:00:00Z");
    write_folder(dir, spec);
}

// A GC/MS single-quadrupole run described by its MSScan.xsd: centroids in MSPeak.bin, no calibration.
void write_schema_folder_of(const fs::path& dir, std::size_t scans) {
    SchemaFolderSpec spec;
    spec.xsd = quadrupole_xsd();
    // The axes declared here also lay out the arrays of every scan below, so the block bytes and
    // the declared format cannot drift apart.
    spec.formats = {FormatSpec{1, 3, 0, 8, {AxisSpec{5, 6}, AxisSpec{15, 6}}}};
    for (std::size_t i = 0; i < scans; ++i) {
        SchemaScan scan;
        scan.values = {{"ScanID", 1 + static_cast<double>(i)}, {"ScanTime", 3.0 + 0.01 * static_cast<double>(i)},
                       {"MSLevel", 1}};
        const std::vector<std::vector<double>> arrays = {{100.0 + static_cast<double>(i), 150.5}, {5.0, 18704.5}};
        scan.blocks = {{{{"SpectrumFormatID", 1}, {"PointCount", 2}}, axis_arrays_bytes(spec.formats[0].axes, arrays)}};
        spec.scans.push_back(scan);
    }
    write_schema_folder(dir, spec);
}

// An ICP-MS run as a 7700 writes it: no MSScan.xsd, no MSTS_XAddition.xml, the isotope masses
// stored as the channel values.
void write_icp_folder_of(const fs::path& dir, std::size_t scans) {
    IcpFolder folder;
    folder.write_schemas = false;
    folder.write_xaddition = false;
    // The names list 31, 153 and 182, the same values each scan stores. If a stored value were not
    // listed, the reader would fall back to bare channel values with a warning, and the growth
    // test allows no warning.
    folder.segments = {{1, "", {}, {{31, "P", 0.16}, {153, "Eu", 0.16}, {182, "W", 0.17}}}};
    for (std::size_t i = 0; i < scans; ++i)
        folder.scans.push_back(IcpScan{1, 0.0085 * static_cast<double>(i + 1), 1, {31, 153, 182},
                                       {52.0 + static_cast<double>(i), 0.0, 2.0}});
    write_icp_folder(dir, folder);
}

// One folder layout under test: `write` makes a finished run with the given number of scans, and
// `fewest` is how many whole records must be there before a run still being acquired shows any
// scan.
struct Kind {
    const char* name;
    void (*write)(const fs::path&, std::size_t);
    std::size_t fewest;  // whole records the layout needs to be told
};

// The fixed layouts need two whole records before their record length is settled, the
// self-described and the ICP-MS ones just one. A lambda that captures nothing converts to the
// plain function pointer Kind holds.
const Kind kKinds[] = {
    {"realistic", [](const fs::path& dir, std::size_t scans) {
         RealisticOptions options;
         options.scans = static_cast<std::uint32_t>(scans);
         options.points = 300;
         write_realistic_folder(dir, options);
     }, 2},
    {"two-block", write_two_block_folder, 2},
    {"schema", write_schema_folder_of, 1},
    {"icp-ms", write_icp_folder_of, 1},
};

// Assembles and reports each scan afresh through the run, so comparing two results also shows
// whether scans read earlier still come out the same after a refresh.
std::vector<SpectrumItem> items_of_run(const tarnwick::Run& run) {
    std::vector<SpectrumItem> items;
    for (std::size_t i = 0; i < run.size(); ++i)
        items.push_back(item_of(run.pass().report(run.pass().assemble(i))));
    return items;
}

// A two-block run of `scans` taken apart into the instrument's writes, and the folder they go to.
struct Growing {
    // The finished run is written first and then taken apart; nothing goes to `dir` until write_to
    // is called. By the time this body runs, the members below, `tmp` among them, are already
    // initialised.
    explicit Growing(std::size_t scans) {
        write_two_block_folder(tmp.path() / "finished.d", scans);
        acquisition = acquisition_of(tmp.path() / "finished.d");
        complete = acquisition.scan_complete_at();
    }
    // Writes on from what was written to unit `to`.
    void write_to(std::uint64_t to) {
        // Writes the units from `written` up to `to`, so calls must pass rising values; starting
        // at the old mark keeps the writes free of gaps and repeats.
        write_units(dir, acquisition, written, to);
        written = to;
    }

    // Stays ahead of `dir`, whose initialiser asks it for its path: members are initialised in the
    // order they are declared.
    TempDir tmp{"tarnwick-growth"};
    Acquisition acquisition;
    std::vector<std::uint64_t> complete;
    fs::path dir = tmp.path() / "growing.d";
    std::uint64_t written = 0;
};

// Fixture for the parameterised test, whose suite runs as Kinds/Growth. The plain TEST cases named
// Growth derive from testing::Test and do not use it.
class Growth : public testing::TestWithParam<Kind> {};

TEST_P(Growth, EveryCutReadsTheWholeScansAndTheEndEqualsTheFinishedRun) {
    const Kind& kind = GetParam();
    TempDir tmp("tarnwick-growth");
    kind.write(tmp.path() / "finished.d", 7);
    const Acquisition acquisition = acquisition_of(tmp.path() / "finished.d");
    const std::vector<std::uint64_t> complete = acquisition.scan_complete_at();
    // The edge cuts below index complete[2] and complete[3], so a wrong count has to stop the test
    // here.
    ASSERT_EQ(complete.size(), 7u);
    auto finished = tarnwick::Reader::open(tmp.path() / "finished.d");
    ASSERT_TRUE(finished);
    const std::vector<SpectrumItem> expected = all_items(*finished);

    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << kind.name << ", seed " << seed);
        const fs::path dir = tmp.path() / ("growing-" + std::to_string(seed) + ".d");
        // The standard fixes the output of mt19937_64, so a seed gives the same cuts wherever the
        // write units are the same, and the traced seed is enough to repeat a failure.
        std::mt19937_64 random(seed);
        std::vector<std::uint64_t> cuts;
        // The remainder is at most units() - 2, so these cuts lie between 1 and units() - 1 and
        // leave the finished state to the cut added last.
        for (int k = 0; k < 25; ++k) cuts.push_back(1 + random() % (acquisition.units() - 1));
        // Cuts right at the end of records and one unit short of it: the edges of the rule.
        cuts.push_back(complete[2]);
        cuts.push_back(complete[3] - 1);
        std::sort(cuts.begin(), cuts.end());
        // Added after the sort because it is the largest value; the list stays in order and the
        // loop ends on the complete folder.
        cuts.push_back(acquisition.units());

        LogCapture log(tarnwick::log::Level::Warn);
        // Opened once the first whole files are there (AcqData and Contents.xml at least).
        std::uint64_t written = std::min<std::uint64_t>(cuts.front(), acquisition.writes.size());
        // Raised at least to where the first scan begins, however early the first cut fell, so
        // that the run can be opened.
        written = std::max<std::uint64_t>(written, acquisition.scan_begin_at()[0]);
        write_units(dir, acquisition, 0, written);
        auto run = tarnwick::Run::open(dir, 2);
        ASSERT_TRUE(run) << run.error().display();
        std::vector<SpectrumItem> seen;
        for (const std::uint64_t cut : cuts) {
            // Passes over cuts that the opening write already covered and cuts drawn twice; the
            // rest move strictly forward.
            if (cut <= written) continue;
            write_units(dir, acquisition, written, cut);
            written = cut;
            auto refreshed = (*run)->refresh();
            ASSERT_TRUE(refreshed) << refreshed.error().display();
            // Counts the scans whose completion mark is at or below the cut. A cut at complete[2]
            // takes in scan 2, while one at complete[3] - 1 still leaves scan 3 out.
            const auto whole = static_cast<std::size_t>(std::upper_bound(complete.begin(), complete.end(), cut) -
                                                         complete.begin());
            const bool ended = cut == acquisition.units();
            // With `fewest` at 2, one whole record gives no scans while the acquisition runs. The
            // end lifts that limit, and the true count is expected.
            const std::size_t there = whole < kind.fewest && !ended ? 0 : whole;
            EXPECT_EQ((*run)->size(), there) << "cut " << cut;
            EXPECT_EQ((*run)->acquiring(), !ended);
            // What was read stays as it was; the new scans are those of the finished run.
            const std::vector<SpectrumItem> now = items_of_run(**run);
            // std::equal below takes its length from `seen`, so `now` must not be shorter or the
            // comparison would read past its end.
            ASSERT_LE(seen.size(), now.size());
            EXPECT_TRUE(std::equal(seen.begin(), seen.end(), now.begin()));
            EXPECT_TRUE(std::equal(now.begin(), now.end(), expected.begin()));
            seen = now;
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(log.take(), std::vector<LogRecord>{});
        EXPECT_EQ((*run)->refresh()->added, 0u) << "nothing more";
    }
}

// GoogleTest takes only letters, digits and underscores in these names, hence the mapping away
// from hyphens. A new kind needs its own branch, since anything unlisted becomes "Realistic" and a
// duplicate name is refused.
INSTANTIATE_TEST_SUITE_P(Kinds, Growth, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name) == "two-block" ? "TwoBlock"
                                                       : std::string(info.param.name) == "schema"  ? "Schema"
                                                       : std::string(info.param.name) == "icp-ms"  ? "IcpMs"
                                                                                                   : "Realistic"; });

TEST(Growth, ARunThatDoesNotGrowIsLeftAsItIs) {
    TempDir tmp("tarnwick-growth");
    write_two_block_folder(tmp.path() / "run.d", 4);
    auto run = tarnwick::Run::open(tmp.path() / "run.d", 1);
    ASSERT_TRUE(run);
    const auto before = items_of_run(**run);
    // Set up after the run is opened, so what opening logs does not count; at Debug level even a
    // quiet note from a refresh would fail the test.
    LogCapture log(tarnwick::log::Level::Debug);
    for (int i = 0; i < 3; ++i) {
        auto refreshed = (*run)->refresh();
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(refreshed->added, 0u);
        EXPECT_FALSE(refreshed->busy);
    }
    EXPECT_FALSE((*run)->acquiring());
    EXPECT_EQ(items_of_run(**run), before);
    EXPECT_EQ(log.take(), std::vector<LogRecord>{});
}

TEST(Growth, ALeaseHoldsNewScansBackUntilItGoes) {
    Growing g(5);
    g.write_to(g.complete[2]);
    auto run = tarnwick::Run::open(g.dir, 1);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)->size(), 3u);
    g.write_to(g.complete[4]);
    {
        // The lease lives until the closing brace. The refresh inside finds two more scans on disk
        // but reports busy and adds nothing; the one after the brace adds them, 5 - 3 = 2.
        const Lease lease = (*run)->lease();
        auto refreshed = (*run)->refresh();
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(refreshed->added, 0u);
        EXPECT_TRUE(refreshed->busy);
        EXPECT_EQ((*run)->size(), 3u);
    }
    EXPECT_EQ((*run)->refresh()->added, 2u);
    EXPECT_EQ((*run)->size(), 5u);
}

TEST(Growth, LeasesOnManyThreadsMeetRefreshesWithoutHarm) {
    Growing g(40);
    g.write_to(g.complete[1]);
    auto opened = tarnwick::Run::open(g.dir, 2);
    // Stands before the threads start: returning from the test with a joinable std::thread would
    // end the process.
    ASSERT_TRUE(opened);
    const tarnwick::Run& run = **opened;
    std::atomic<bool> done{false}, wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done) {
                const Lease lease = run.lease();
                // Taken under the lease, which keeps the record list from growing, so `n` holds
                // for the whole loop.
                const std::size_t n = run.reader().msscan().records.size();
                for (std::size_t i = 0; i < n; ++i)
                    if (!run.pass().assemble(i)) wrong = true;
            }
        });
    // A second refresher on its own thread: each scan is taken in once, by one or the other.
    std::thread other([&] {
        while (!done)
            if (!(*opened)->refresh()) wrong = true;
    });
    // Scans 0 and 1 were there when the run was opened. This thread alone writes the files; a
    // refresh that meets a reader's lease says busy and is tried again.
    for (std::size_t i = 2; i < g.complete.size(); ++i) {
        g.write_to(g.complete[i]);
        while ((*opened)->refresh()->busy) std::this_thread::yield();
    }
    g.write_to(g.acquisition.units());  // the end
    while ((*opened)->refresh()->busy || run.acquiring()) std::this_thread::yield();
    done = true;
    for (auto& t : readers) t.join();
    other.join();
    EXPECT_FALSE(wrong);
    // Two refreshers competed for the new scans. Forty records with the ids 10 to 49 in order show
    // that none was lost, doubled or misplaced.
    ASSERT_EQ(run.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(run.reader().msscan().records[i].scan_id, 10 + i);
}

TEST(Growth, AStatusItCannotReadIsTakenAsBefore) {
    Growing g(3);
    g.write_to(g.complete[2]);
    const fs::path& dir = g.dir;
    auto run = tarnwick::Run::open(dir, 1);
    ASSERT_TRUE(run);
    // All three scans are whole, yet the run counts as acquiring: the status in Contents.xml
    // decides, not the number of records.
    EXPECT_TRUE((*run)->acquiring());
    // Caught while it is rewritten: half a document.
    write_file(dir / "AcqData" / "Contents.xml", std::string_view("<?xml version=\"1.0\"?><Contents><AcqSt"));
    ASSERT_TRUE((*run)->refresh());
    EXPECT_TRUE((*run)->acquiring());
    EXPECT_EQ(tarnwick::growth::acquisition_status(dir / "AcqData" / "Contents.xml"), std::nullopt);
    // A readable document with status 2 is what turns acquiring() false.
    write_file(dir / "AcqData" / "Contents.xml", with_acq_status("", 2));
    ASSERT_TRUE((*run)->refresh());
    EXPECT_FALSE((*run)->acquiring());
}

TEST(Growth, AnAcquisitionThatEndsWithAPartialRecordSaysSoOnce) {
    Growing g(3);
    // Ten bytes short of the third 284-byte record leaves 274 bytes of it, the number the warning
    // names.
    g.write_to(g.complete[2] - 10);
    const fs::path& dir = g.dir;
    auto run = tarnwick::Run::open(dir, 1);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)->size(), 2u);
    LogCapture log(tarnwick::log::Level::Warn);
    write_file(dir / "AcqData" / "Contents.xml", with_acq_status("", 2));
    ASSERT_TRUE((*run)->refresh());
    EXPECT_EQ((*run)->size(), 2u);
    EXPECT_FALSE((*run)->acquiring());
    EXPECT_EQ(log.take(), (std::vector<LogRecord>{warn(
                              "growing.d: the acquisition ended with 274 bytes of a partial scan record; left out")}));
    // Nothing has changed since, so the leftover bytes must not be reported again.
    ASSERT_TRUE((*run)->refresh());
    EXPECT_EQ(log.take(), std::vector<LogRecord>{});
}

TEST(Growth, AFixedLayoutIsToldByTwoWholeRecordsNeverByOne) {
    // One 220-byte record and 64 bytes of the next make 284 bytes: one record of the 284-byte
    // layout to a reader that trusted the length alone.
    TempDir tmp("tarnwick-growth");
    RealisticOptions options;
    options.scans = 3;
    options.points = 50;
    write_realistic_folder(tmp.path() / "finished.d", options);
    const Acquisition acquisition = acquisition_of(tmp.path() / "finished.d");
    const auto complete = acquisition.scan_complete_at();
    const fs::path dir = tmp.path() / "growing.d";
    // complete[1] - 220 is where the second record begins, and 64 bytes more make 220 + 64 = 284.
    // The second write starts from the same mark, so no unit is skipped.
    write_units(dir, acquisition, 0, complete[1] - 220 + 64);
    auto run = tarnwick::Run::open(dir, 1);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)->size(), 0u);
    write_units(dir, acquisition, complete[1] - 220 + 64, acquisition.units());
    // None of the scans was shown before, so the refresh that settles the layout brings in all
    // three at once.
    EXPECT_EQ((*run)->refresh()->added, 3u);
    EXPECT_EQ((*run)->reader().msscan().stride, 220u);
}

}  // namespace
