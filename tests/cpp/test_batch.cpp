// Batch folders: the strict CSV reader, the two batch logs (the real batches' own and damaged
// ones), the order of a batch's runs and the batch folder read from disk, incomplete ones too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/batch/batch.hpp"
#include "tarnwick/batch/batch_log.hpp"
#include "tarnwick/batch/csv.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick_fixture/batch.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
namespace batch = tarnwick::batch;
using namespace tarnwick_fixture;
using Fields = std::vector<std::string>;
using std::nullopt;

// The macro has to come from the build; without it this line does not compile.
const fs::path kData = fs::path(TARNWICK_TEST_DATA);

// value() throws when the file cannot be read, so a missing data file fails the test instead of
// passing as empty text.
std::string text_of(const fs::path& path) { return tarnwick::raw::read_text_file(path).value(); }

// Leaves out the line numbers, so that the tables below compare fields alone.
std::vector<Fields> fields_of(const std::vector<batch::csv::Record>& records) {
    std::vector<Fields> out;
    for (const auto& r : records) out.push_back(r.fields);
    return out;
}

// ---- CSV ---------------------------------------------------------------------------------------

TEST(BatchCsv, ReadsQuotedAndUnquotedFieldsAsRecords) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<Fields> expected;
    };
    // The edge cases pin how records are told apart: a comma at the end of a line opens one more,
    // empty field; an empty line is a record with a single empty field; only text without any
    // characters gives no record at all.
    const std::vector<Case> cases = {
        {"CRLF lines, a comma after the last field, an empty line", "a,b,\r\n1,2,\r\n\r\n",
         {{"a", "b", ""}, {"1", "2", ""}, {""}}},
        {"LF lines, no line end after the last", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"quoted: commas, doubled quotes, both line ends inside", "\"x, y\",\"say \"\"hi\"\"\",\"1\r\n2\n3\"\n",
         {{"x, y", "say \"hi\"", "1\r\n2\n3"}}},
        {"empty quoted fields, also last", "\"\",a,\"\"", {{"", "a", ""}}},
        {"a byte-order mark is skipped", "\xEF\xBB\xBF#,b\r\n", {{"#", "b"}}},
        {"non-ASCII text as it is", "Probe \xC3\xA4,\xC2\xB5g/L\n", {{"Probe \xC3\xA4", "\xC2\xB5g/L"}}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        auto records = batch::csv::parse(c.text);
        // Asserted, not expected: the next line dereferences the records, which a failed parse
        // does not have.
        ASSERT_TRUE(records) << c.label << ": " << records.error().display();
        EXPECT_EQ(fields_of(*records), c.expected) << c.label;
    }
    // Lines are counted from 1, line breaks inside quotes included.
    auto records = batch::csv::parse("a\n\"b\nc\"\nd\n");
    ASSERT_TRUE(records);
    std::vector<std::size_t> lines;
    for (const auto& r : *records) lines.push_back(r.line);
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 4}));
}

TEST(BatchCsv, RefusesTextWhoseFieldsCannotBeTold) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,b\nc,d\"e\n", "line 2: a quote inside an unquoted field"},
        {"a\n\"b\"c,d\n", "line 2: text after a closing quote: \"c\""},
        {"a\n\"b\n\nc", "line 2: a quoted field is not closed"},
        {"a,b\rc,d\n", "line 1: a carriage return without a line feed"},
        {"\"a\"\rb", "line 1: a carriage return without a line feed"},
        {"a\r", "line 1: a carriage return without a line feed"},
        {std::string("a\n\"b\nc\0\"", 9), "line 3: a NUL character"},
    };
    for (const auto& [text, message] : cases) {
        auto records = batch::csv::parse(text);
        // quoted makes the line ends and the NUL of a failing case visible in the message.
        ASSERT_FALSE(records) << tarnwick::quoted(text);
        EXPECT_EQ(records.error().display(), "parse error: " + message);
    }
}

// ---- The logs ----------------------------------------------------------------------------------

batch::LogRow row(std::string place, std::optional<std::string> data_file, std::optional<std::string> sample_name,
                  std::optional<std::string> sample_type, std::optional<std::string> vial,
                  std::optional<std::string> acquired, std::optional<std::string> result) {
    // The values are matched to the members by position. Most have the same type, so a swapped
    // pair would still compile and only show as a wrong comparison.
    return {std::move(place), std::move(data_file), std::move(sample_name), std::move(sample_type),
            std::move(vial),  std::move(acquired),  std::move(result)};
}

// Both logs of each batch are read, because they differ in more than format: the XML rows are
// placed by entry and have no vial, the CSV rows are placed by line and do.
TEST(BatchLog, ReadsTheRealBatchesLogsAsTheyRecordThem) {
    const auto xml_7700 = batch::parse_batch_log_xml(text_of(kData / "icp-7700.b/Method/BatchLog.xml"));
    ASSERT_TRUE(xml_7700) << xml_7700.error().display();
    // The row count is asserted first, so that front, back and at below refer to rows that exist.
    ASSERT_EQ(xml_7700->size(), 5u);
    EXPECT_EQ(xml_7700->front(), row("entry 1", "D:\\DATA\\OM\\test_7700.b\\1.d", "1", "Sample", nullopt,
                                     "2020-11-18T14:24:29+11:00", "Pass"));
    EXPECT_EQ(xml_7700->back().acquired, "2020-11-18T14:25:26+11:00");

    const auto csv_7700 = batch::parse_batch_log_csv(text_of(kData / "icp-7700.b/BatchLog.csv"));
    ASSERT_TRUE(csv_7700) << csv_7700.error().display();
    ASSERT_EQ(csv_7700->size(), 5u);
    EXPECT_EQ(csv_7700->at(1), row("line 3", "D:\\DATA\\OM\\test_7700.b\\2.d", "2", "Sample", "<Manual>",
                                   "2020/11/18 14:24:51", "Pass"));

    const auto csv_8900 = batch::parse_batch_log_csv(text_of(kData / "icp-8900.b/BatchLog.csv"));
    ASSERT_TRUE(csv_8900) << csv_8900.error().display();
    ASSERT_EQ(csv_8900->size(), 5u);
    // This log writes day first with a 12-hour clock, the other one year first. Each text must
    // come back unchanged, so a parser that normalised dates would fail here.
    EXPECT_EQ(csv_8900->at(4), row("line 6", "D:\\Agilent\\ICPMH\\1\\DATA\\Tom\\Tests\\test_ms.b\\005.d", "005",
                                   "Sample", "<Manual>", "16/11/2020 1:09:42 PM", "Pass"));
    const auto xml_8900 = batch::parse_batch_log_xml(text_of(kData / "icp-8900.b/Method/BatchLog.xml"));
    ASSERT_TRUE(xml_8900) << xml_8900.error().display();
    std::vector<std::optional<std::string>> names;
    for (const auto& r : *xml_8900) names.push_back(r.sample_name);
    // The leading zeros show that sample names stay text and are not read as numbers.
    EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"001", "002", "003", "004", "005"}));
}

// Absent is told apart from empty here: an element that is self-closed, blank or holds only
// another element must give nullopt, not an empty string. Blanks around a value are trimmed, while
// CDATA counts as plain text.
TEST(BatchLog, KeepsValuesAsRecordedAndEmptyOnesAbsent) {
    const std::string xml =
        "<BatchLogDataSet xmlns=\"BatchLog\"><Other/>"
        "<BatchLogInfo><DataFileName> D:\\b\\1.d \n</DataFileName><SampleName><![CDATA[a <b>]]></SampleName>"
        "<SampleType/><AcqResult>  </AcqResult><AcqDateTime><x/></AcqDateTime><Vial>9</Vial></BatchLogInfo>"
        "<BatchLogInfo/></BatchLogDataSet>";
    const auto rows = batch::parse_batch_log_xml(xml);
    ASSERT_TRUE(rows) << rows.error().display();
    // The Vial element in the XML is not taken over. The empty BatchLogInfo still makes a row,
    // whereas Other takes up no entry number.
    EXPECT_EQ(*rows, (std::vector<batch::LogRow>{row("entry 1", "D:\\b\\1.d", "a <b>", nullopt, nullopt, nullopt, nullopt),
                                                 row("entry 2", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)}));

    // Columns found by name in any order; "-" and blanks are absent; other columns ignored.
    const std::string csv = "\r\nComment, File Name ,Vial#,Sample Name\r\n-,x\\1.d,  ,\"Blank, 2\"\r\n\r\nz,-,-,-\r\n";
    const auto csv_rows = batch::parse_batch_log_csv(csv);
    ASSERT_TRUE(csv_rows) << csv_rows.error().display();
    EXPECT_EQ(*csv_rows, (std::vector<batch::LogRow>{row("line 3", "x\\1.d", "Blank, 2", nullopt, nullopt, nullopt, nullopt),
                                                     row("line 5", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)}));
}

TEST(BatchLog, RefusesLogsThatCannotBeRead) {
    // The offset in the last case can be counted: the two opening tags take 17 and 14 characters,
    // and the name in the closing tag starts 2 further on, at 33.
    const std::vector<std::pair<std::string, std::string>> xml_cases = {
        {"<!DOCTYPE BatchLogDataSet [<!ENTITY e \"x\">]><BatchLogDataSet/>",
         "Document type declaration not allowed at offset 0"},
        {"<ArrayOfBatch/>", "the root element is \"ArrayOfBatch\", not BatchLogDataSet"},
        {"<BatchLogDataSet><BatchLogInfo></BatchLogDataSet>", "Start-end tags mismatch at offset 33"},
    };
    for (const auto& [text, message] : xml_cases) {
        const auto rows = batch::parse_batch_log_xml(text);
        ASSERT_FALSE(rows) << text;
        EXPECT_EQ(rows.error().display(), "parse error: " + message);
    }
    // Text made only of line ends is refused in the same words as empty text. A row with more
    // fields than the header is an error of the whole log, and errors of the CSV reader come
    // through with their own line.
    const std::vector<std::pair<std::string, std::string>> csv_cases = {
        {"", "there is no header line"},
        {"\r\n\r\n", "there is no header line"},
        {"#,Sample Name,\r\n1,a,\r\n", "line 1: the header has no \"File Name\" column"},
        {"File Name,Sample Name\r\nx.d,a\r\ny.d,b,extra\r\n", "line 3 has 3 fields where the header has 2"},
        {"File Name,Sample Name\r\nx.d,\"a\r\n", "line 2: a quoted field is not closed"},
    };
    for (const auto& [text, message] : csv_cases) {
        const auto rows = batch::parse_batch_log_csv(text);
        ASSERT_FALSE(rows) << text;
        EXPECT_EQ(rows.error().display(), "parse error: " + message);
    }
}

TEST(BatchLog, ARowNamesItsRunFolderByTheLastComponentOfItsDataFile) {
    // Both kinds of slash separate components, and trailing ones are ignored. A last component of
    // "." or "..", or one with a NUL inside, names no folder; the given length of 5 keeps that NUL
    // in the string.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"D:\\DATA\\OM\\test_7700.b\\1.d", "1.d"}, {"/data/x.b/002.d/", "002.d"}, {"run.d", "run.d"},
        {"C:\\a\\b.d\\\\", "b.d"}, {"", nullopt}, {"D:\\x\\..", nullopt}, {"..", nullopt}, {".\\.", nullopt},
        {"\\", nullopt}, {std::string("a\0b.d", 5), nullopt},
    };
    for (const auto& [data_file, expected] : cases)
        EXPECT_EQ(batch::run_folder_name(data_file), expected) << tarnwick::quoted(data_file);
}

// ---- The order of the runs ---------------------------------------------------------------------

TEST(BatchOrder, FolderNamesSortWithTheirNumbersByValue) {
    // Numbers inside a name compare by value, so 9 comes before 10. Where the values are equal,
    // the form with more leading zeros goes first, as 01.d before 1.d. Letters compare by their
    // codes, which puts B ahead of a.
    std::vector<std::string> names = {"10.d", "2.d", "1.d", "B.d", "a.d", "002.d", "sample10.d", "sample9.d", "x.d",
                                      "01.d"};
    std::sort(names.begin(), names.end(), batch::natural_less);
    EXPECT_EQ(names, (std::vector<std::string>{"01.d", "1.d", "002.d", "2.d", "10.d", "B.d", "a.d", "sample9.d",
                                               "sample10.d", "x.d"}));
    // std::sort needs a strict order, in which a name is not less than itself.
    EXPECT_FALSE(batch::natural_less("1.d", "1.d"));
    // Both numbers are too large for a 64-bit integer, so a comparison that converts them first
    // would fail here.
    EXPECT_TRUE(batch::natural_less("99999999999999999999999.d", "100000000000000000000000.d"));
}

std::vector<std::string> names_of(const std::vector<batch::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// The rows cover each way a log and the disk can disagree: another case, a run that is gone, no
// data file, and a path that names no folder.
TEST(BatchOrder, LoggedRunsComeInLogOrderThenTheFoldersNoLogNames) {
    const std::vector<batch::LogRow> log = {
        row("line 2", "D:\\b\\3.d", "third", "Sample", nullopt, "t3", "Pass"),
        row("line 3", "D:\\b\\1.D", "first", nullopt, nullopt, nullopt, nullopt),  // on disk as 1.d
        row("line 4", "D:\\b\\gone.d", "gone", nullopt, nullopt, nullopt, "Fail"),  // not on disk
        row("line 5", nullopt, "no file", nullopt, nullopt, nullopt, nullopt),
        row("line 6", "D:\\b\\..", "up", nullopt, nullopt, nullopt, nullopt),
    };
    const auto ordered = batch::order_entries(&log, "BatchLog.csv", nullptr, {"10.d", "1.d", "3.d", "2.d"});
    // The first three follow the log: 1.D takes the spelling found on disk, and gone.d stays
    // although its folder is missing. 2.d and 10.d, which no row names, follow in natural order.
    EXPECT_EQ(names_of(ordered.entries), (std::vector<std::string>{"3.d", "1.d", "gone.d", "2.d", "10.d"}));
    EXPECT_EQ(ordered.entries[0], (batch::Entry{"3.d", "third", "Sample", nullopt, "t3", "Pass"}));
    // A run that only the disk knows has a name and nothing else.
    EXPECT_EQ(ordered.entries[3], (batch::Entry{"2.d", nullopt, nullopt, nullopt, nullopt, nullopt}));
    // Rows that lead to no run are left out but noted. The path appears in quoted form, so each of
    // its backslashes is doubled.
    EXPECT_EQ(ordered.notes, (std::vector<std::string>{
                                 "BatchLog.csv: line 5 names no data file; left out",
                                 "BatchLog.csv: line 6: the data file \"D:\\\\b\\\\..\" names no run folder; left out"}));
    // Without a log: the folders by name; a case-insensitive match must be the only one.
    EXPECT_EQ(names_of(batch::order_entries(nullptr, "", nullptr, {"b.d", "a.d"}).entries),
              (std::vector<std::string>{"a.d", "b.d"}));
    // X.D equals neither folder exactly and matches both without case, so it is tied to none. The
    // entry keeps the logged spelling, and both folders follow as runs of their own, x.D before
    // x.d.
    const std::vector<batch::LogRow> two = {row("entry 1", "X.D", nullopt, nullopt, nullopt, nullopt, nullopt)};
    EXPECT_EQ(names_of(batch::order_entries(&two, "x", nullptr, {"x.d", "x.D"}).entries),
              (std::vector<std::string>{"X.D", "x.D", "x.d"}));
}

// The later row for 1.d decides its place as well as its values, so 2.d, logged between the two
// tries, comes first.
TEST(BatchOrder, AReacquiredRunKeepsItsLastRowAndTheOtherLogFillsWhatTheFirstLacks) {
    const std::vector<batch::LogRow> xml = {
        row("entry 1", "D:\\b\\1.d", "first try", "Sample", nullopt, "t1", "Fail"),
        row("entry 2", "D:\\b\\2.d", "two", "Blank", nullopt, "t2", "Pass"),
        row("entry 3", "D:\\b\\1.d", "second try", "Sample", nullopt, "t3", "Pass"),
    };
    // The second log disagrees on purpose in names, type and time, to show that it may only fill
    // gaps.
    const std::vector<batch::LogRow> csv = {
        row("line 2", "D:\\b\\2.d", "csv two", "csv type", "P1-A2", "2020/1/1", nullopt),
        row("line 3", "D:\\b\\1.d", "csv one", nullopt, "P1-A1", nullopt, nullopt),
    };
    const auto ordered = batch::order_entries(&xml, "Method/BatchLog.xml", &csv, {"1.d", "2.d"});
    // Only the vials come from the second log. "Blank" is not replaced by "csv type", nor "t2" by
    // "2020/1/1".
    EXPECT_EQ(ordered.entries, (std::vector<batch::Entry>{{"2.d", "two", "Blank", "P1-A2", "t2", "Pass"},
                                                          {"1.d", "second try", "Sample", "P1-A1", "t3", "Pass"}}));
    EXPECT_EQ(ordered.notes, (std::vector<std::string>{
                                 "Method/BatchLog.xml: entry 1 and entry 3 both name \"1.d\"; the later is kept"}));
}

// ---- Batch folders -----------------------------------------------------------------------------

TEST(BatchFolder, TheRealBatchesGiveTheirRunsWithWhatBothLogsRecord) {
    // The expected time is the one with a UTC offset, as the XML writes it, which shows whose
    // value wins when both logs have one.
    for (const auto& [folder, runs, operator_time] :
         {std::tuple{"icp-7700.b", std::vector<std::string>{"1.d", "2.d", "3.d", "4.d", "5.d"}, "2020-11-18T14:24:29+11:00"},
          std::tuple{"icp-8900.b", std::vector<std::string>{"001.d", "002.d", "003.d", "004.d", "005.d"},
                     "2020-11-16T13:08:48+11:00"}}) {
        // A new capture for each batch, so that the check at the end of the loop sees only this
        // folder's messages.
        LogCapture capture;
        const auto opened = batch::open_batch(kData / folder);
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(opened->log, "Method/BatchLog.xml");
        EXPECT_EQ(names_of(opened->entries), runs);
        const batch::Entry& first = opened->entries.front();
        // Cutting the last two characters removes ".d": "1.d" gives "1" and "001.d" gives "001".
        EXPECT_EQ(first.sample_name, runs.front().substr(0, runs.front().size() - 2));
        EXPECT_EQ(first.sample_type, "Sample");
        EXPECT_EQ(first.vial, "<Manual>");  // from BatchLog.csv: the XML has no vials
        EXPECT_EQ(first.acquired, operator_time);
        EXPECT_EQ(first.result, "Pass");
        EXPECT_EQ(opened->path_of(first), kData / folder / runs.front());
        // A run's own entry, however its path is written; nothing for a folder of no batch.
        for (const fs::path& run : {kData / folder / runs.back(), kData / folder / runs.back() / "",
                                    kData / folder / "." / runs.back(), kData / folder / runs.back() / "."})
            EXPECT_EQ(batch::logged_entry(run), opened->entries.back()) << run;
        // Reading a complete batch must stay silent, the four lookups of a single run included.
        EXPECT_EQ(capture.records(), Logs{});
    }
    EXPECT_EQ(batch::logged_entry(kData / "magenta.D"), std::nullopt);
    // Being asked about inside a real batch is not enough: 9.d is neither logged nor on disk
    // there, so it has no entry.
    EXPECT_EQ(batch::logged_entry(kData / "icp-7700.b" / "9.d"), std::nullopt);
}

// A run with one minimal scan. The lambda captures the folder by copy, because it may be called
// after this function has returned and its local is gone.
BatchRunSpec written(std::string name) {
    FolderSpec folder;
    FolderScan scan;
    scan.scan.scan_id = 1;
    folder.scans.push_back(scan);
    return {std::move(name), BatchRunSpec::Contents::Written, [folder](const fs::path& dir) { write_folder(dir, folder); }};
}

// The tests compare whole records, so level, target and the leading batch path have to match along
// with the message.
LogRecord metadata_warning(const fs::path& root, const std::string& message) {
    return {tarnwick::log::Level::Warn, "tarnwick::raw::metadata", root.string() + ": " + message};
}

TEST(BatchFolder, AnIncompleteBatchKeepsEveryRunAndSaysWhatItCouldNotUse) {
    TempDir tmp;
    const fs::path root = tmp.path() / "study.b";
    BatchSpec spec;
    // The runs on disk differ in how complete they are: two are written in full, 1.d has an empty
    // AcqData and 3.d has none. All must be listed, since opening a batch does not demand readable
    // runs.
    spec.runs = {written("2.d"), {"1.d", BatchRunSpec::Contents::EmptyAcqData, {}},
                 {"3.d", BatchRunSpec::Contents::NoAcqData, {}}, written("extra.d")};
    spec.xml_text = "<BatchLogDataSet><BatchLogInfo>";  // cut short
    // 4.d is logged but not on disk, while 3.d and extra.d are on disk but not logged.
    spec.csv_rows = std::vector<BatchLogRowSpec>{{batch_data_file("study.b", "2.d"), "two", "Sample", "1", "t2", "Pass"},
                                                 {batch_data_file("study.b", "1.d"), "one", {}, {}, {}, "Fail"},
                                                 {batch_data_file("study.b", "4.d"), "four", {}, {}, {}, {}}};
    write_batch(root, spec);
    // Neither a plain file with a run's ending nor a folder inside Method may show up among the
    // entries.
    write_file(root / "notes.d", "a file, not a run");
    fs::create_directories(root / "Method" / "old");

    LogCapture capture;
    const auto opened = batch::open_batch(root);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->log, "BatchLog.csv");
    // The broken XML leaves the order to the CSV: its three rows first, 4.d included, then the two
    // folders it does not name.
    EXPECT_EQ(names_of(opened->entries), (std::vector<std::string>{"2.d", "1.d", "4.d", "3.d", "extra.d"}));
    EXPECT_EQ(opened->entries[0], (batch::Entry{"2.d", "two", "Sample", "1", "t2", "Pass"}));
    // The cut XML is 17 + 14 = 31 characters long, so offset 30 is its last one.
    EXPECT_EQ(capture.take(),
              (Logs{metadata_warning(root, "Method/BatchLog.xml: Start-end tags mismatch at offset 30; the runs are "
                                           "in the order of BatchLog.csv")}));

    // Neither log usable: the folders by name, both problems said.
    write_file(root / "BatchLog.csv", "\xFF");
    // The byte FF never occurs in UTF-8, so now the CSV fails before any of its rows can be read.
    const auto by_name = batch::open_batch(root);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->log, std::nullopt);
    // 4.d is gone from the list, because only the CSV knew of it.
    EXPECT_EQ(names_of(by_name->entries), (std::vector<std::string>{"1.d", "2.d", "3.d", "extra.d"}));
    const std::string by_names = "; the runs are in the order of their folders' names";
    // Only the second opening's messages are expected, so the take above must have emptied the
    // capture. The XML log is reported before the CSV.
    EXPECT_EQ(capture.take(),
              (Logs{metadata_warning(root, "Method/BatchLog.xml: Start-end tags mismatch at offset 30" + by_names),
                    metadata_warning(root, "BatchLog.csv: cannot be read: stream did not contain valid UTF-8" + by_names)}));

    // No logs at all is no problem.
    fs::remove(root / "BatchLog.csv");
    fs::remove(root / "Method" / "BatchLog.xml");
    // A batch without logs has to open without a warning, unlike one whose logs are damaged.
    ASSERT_TRUE(batch::open_batch(root));
    EXPECT_EQ(capture.take(), Logs{});
}

TEST(BatchFolder, OnlyAFolderIsABatch) {
    TempDir tmp;
    write_file(tmp.path() / "file.b", "x");
    fs::create_directories(tmp.path() / "empty.B");
    fs::create_directories(tmp.path() / "run.d");
    EXPECT_EQ(batch::open_batch(tmp.path() / "none.b").error().display(), "parse error: batch folder not found");
    EXPECT_EQ(batch::open_batch(tmp.path() / "file.b").error().display(), "parse error: the batch path is not a folder");
    // The length of 10 keeps the NUL and the x behind it. A system call stops at the NUL and would
    // find the existing empty.B, so the path has to be refused before it gets that far.
    const fs::path cut(tmp.path().native() + std::string("/empty.B\0x", 10));
    EXPECT_EQ(batch::open_batch(cut).error().display(), "parse error: batch folder not found");
    EXPECT_FALSE(batch::is_batch_folder(cut));
    const auto empty = batch::open_batch(tmp.path() / "empty.B");
    // A folder without runs is a valid batch with no entries, not an error.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());

    EXPECT_TRUE(batch::is_batch_folder(tmp.path() / "empty.B"));
    // A trailing separator leaves the last path component empty, so the ending must be found in
    // the one before it.
    EXPECT_TRUE(batch::is_batch_folder(tmp.path() / "empty.B" / ""));
    // The path ends in "..", which leads back to icp-7700.b; the answer must follow the folder
    // meant, not the last component as written.
    EXPECT_TRUE(batch::is_batch_folder(kData / "icp-7700.b" / "1.d" / ".."));
    EXPECT_FALSE(batch::is_batch_folder(tmp.path() / "file.b"));
    EXPECT_FALSE(batch::is_batch_folder(tmp.path() / "none.b"));
    EXPECT_FALSE(batch::is_batch_folder(tmp.path() / "run.d"));
}

}  // namespace
