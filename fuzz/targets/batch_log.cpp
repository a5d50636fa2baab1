// The batch logs of a batch folder and the order of its runs built from them. Input: one byte
// that picks the log (even: Method/BatchLog.xml, odd: BatchLog.csv), then its text.
//
// Checks, when the text parses: every value is trimmed and not empty ("-" is no CSV value); the
// CSV's rows come from increasing lines. For the CSV form, the strict reader's records written
// back (every field quoted) read back to the same fields. The batch then ordered by the rows,
// beside run folders on disk that the rows name and some they do not, holds each folder once,
// every run at most once, and names only single folder names; a row it leaves out has a note.
// Allocation stays within a small multiple of the input.
// libFuzzer: -max_len=16384
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "tarnwick/batch/batch.hpp"
#include "tarnwick/batch/batch_log.hpp"
#include "tarnwick/batch/csv.hpp"
#include "tarnwick/raw/xml.hpp"

namespace {

namespace batch = tarnwick::batch;

void check_value(const std::optional<std::string>& value, bool csv) {
    if (!value) return;
    FUZZ_CHECK(!value->empty() && tarnwick::raw::xml::trim(*value) == *value, tarnwick::quoted(*value));
    FUZZ_CHECK(!csv || *value != "-", "a dash kept as a value");
}

// Every field quoted, quotes doubled, CRLF line ends.
std::string written_back(const std::vector<batch::csv::Record>& records) {
    std::string out;
    for (const auto& record : records) {
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
            out += i ? ",\"" : "\"";
            for (const char c : record.fields[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
            out += '"';
        }
        out += "\r\n";
    }
    return out;
}

void check_csv_records(std::string_view text) {
    auto records = batch::csv::parse(text);
    if (!records) return;
    std::size_t line = 0;
    for (const auto& r : *records) {
        FUZZ_CHECK(r.line > line && !r.fields.empty(), "record at line ", r.line);
        line = r.line;
    }
    auto again = batch::csv::parse(written_back(*records));
    FUZZ_CHECK(again.has_value(), again.error().display());
    FUZZ_CHECK(again->size() == records->size(), again->size(), " records written back from ", records->size());
    for (std::size_t i = 0; i < records->size(); ++i)
        FUZZ_CHECK((*again)[i].fields == (*records)[i].fields, "record ", i, " reads back otherwise");
}

void check_order(const std::vector<batch::LogRow>& rows) {
    std::vector<std::string> folders = {"1.d", "10.d", "unlogged.d"};
    for (std::size_t i = 0; i < rows.size(); i += 2)
        if (rows[i].data_file)
            if (auto name = batch::run_folder_name(*rows[i].data_file)) folders.push_back(*name);
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

    const batch::Ordered ordered = batch::order_entries(&rows, "log", &rows, folders);
    std::set<std::string> names;
    for (const batch::Entry& e : ordered.entries) {
        FUZZ_CHECK(names.insert(e.name).second, "run ", tarnwick::quoted(e.name), " twice");
        FUZZ_CHECK(!e.name.empty() && e.name != "." && e.name != ".." &&
                       e.name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos,
                   tarnwick::quoted(e.name));
    }
    for (const std::string& folder : folders) FUZZ_CHECK(names.contains(folder), "folder ", folder, " left out");
    std::size_t usable = 0;
    for (const batch::LogRow& r : rows) usable += r.data_file && batch::run_folder_name(*r.data_file);
    FUZZ_CHECK(ordered.notes.size() >= rows.size() - usable, ordered.notes.size(), " notes for ", rows.size() - usable,
               " rows left out");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool csv = data[0] % 2 == 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::AllocationWatch watch;
    if (csv) check_csv_records(text);
    auto rows = csv ? batch::parse_batch_log_csv(text) : batch::parse_batch_log_xml(text);
    if (rows) {
        std::size_t line = 0;
        for (const batch::LogRow& r : *rows) {
            for (const auto* value : {&r.data_file, &r.sample_name, &r.sample_type, &r.vial, &r.acquired, &r.result})
                check_value(*value, csv);
            FUZZ_CHECK(csv || !r.vial, "a vial from the XML");
            if (csv) {
                const std::size_t at = std::stoul(r.place.substr(5));
                FUZZ_CHECK(r.place.starts_with("line ") && at > line, r.place);
                line = at;
            }
        }
        check_order(*rows);
    } else {
        FUZZ_CHECK(!rows.error().message().empty(), "an empty message");
    }
    FUZZ_CHECK(watch.largest_allocation() <= std::max<std::size_t>(16 * size, fuzz::kSmallAllocation),
               "allocated ", watch.largest_allocation(), " for ", size, " bytes");
    return 0;
}
