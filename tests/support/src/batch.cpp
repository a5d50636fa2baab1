/*
 * Writes a batch folder: its run folders, and the batch log as XML under Method, as CSV beside the
 * runs, as both or as neither. write_batch drives the rest, and the same row type feeds both log
 * writers, each with its own escaping and its own way to show a missing value. The logs are built
 * as complete strings in memory before they reach the disk.
 */
#include "tarnwick_fixture/batch.hpp"

#include "tarnwick_fixture/files.hpp"

namespace tarnwick_fixture {
namespace {

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b&c becomes
// a&lt;b&amp;c.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// A missing value becomes a self-closed element, while an empty string still gets an opening and a
// closing tag.
void element(std::string& out, const char* name, const std::optional<std::string>& value) {
    out += "    <";
    out += name;
    out += value ? ">" + xml_escaped(*value) + "</" + name + ">\r\n" : " />\r\n";
}

// Quoted when the value needs it; "-" for an empty one.
std::string csv_field(const std::optional<std::string>& value) {
    if (!value || value->empty()) return "-";
    if (value->find_first_of(",\"\r\n") == std::string::npos) return *value;
    std::string out = "\"";
    // Inner quotes are doubled, so 5" tube becomes "5"" tube" with the outer quotes.
    for (const char c : *value) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

// Joined with backslashes by hand, since the logs hold Windows paths on whatever platform the
// tests run.
std::string batch_data_file(const std::string& batch_name, const std::string& run) {
    return "D:\\MassHunter\\Data\\" + batch_name + "\\" + run;
}

std::string batch_log_xml(const std::string& batch_name, const std::vector<BatchLogRowSpec>& rows) {
    std::string out = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<BatchLogDataSet SchemaVersion=\"65536\" "
                      "DataVersion=\"1\" BatchName=\"" + xml_escaped(batch_name) + "\" xmlns=\"BatchLog\">\r\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BatchLogRowSpec& r = rows[i];
        // SampleLogID counts from 0, whereas the CSV numbers its rows from 1, so the first row is
        // 0 here and 1 there.
        out += "  <BatchLogInfo>\r\n    <BatchLogID>-1</BatchLogID>\r\n    <SampleLogID>" + std::to_string(i) +
               "</SampleLogID>\r\n";
        element(out, "AcqDateTime", r.acquired);
        element(out, "AcqResult", r.result);
        element(out, "DataFileName", r.data_file);
        element(out, "DilutionResult", "1");
        element(out, "SampleName", r.sample_name);
        element(out, "SampleType", r.sample_type);
        element(out, "ErrorMessage", std::nullopt);
        out += "  </BatchLogInfo>\r\n";
    }
    return out + "</BatchLogDataSet>";
}

std::string batch_log_csv(const std::vector<BatchLogRowSpec>& rows) {
    // The instrument's header (the columns after "Acquisition Result" hold "-" here), each line
    // ending in a comma, then an empty line.
    std::string out = "#,Acq. Date-Time,Sample Type,Sample Name,Vial#,File Name,Acquisition Result,Error Message,"
                      "Dilution Result,Comment,Operator,Error Action,Replicates,Level,\r\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BatchLogRowSpec& r = rows[i];
        // A row must fill the header's 14 columns: seven come from the row number and the spec,
        // seven from the fixed text at the end.
        out += std::to_string(i + 1) + "," + csv_field(r.acquired) + "," + csv_field(r.sample_type) + "," +
               csv_field(r.sample_name) + "," + csv_field(r.vial) + "," + csv_field(r.data_file) + "," +
               csv_field(r.result) + ",-,1,-,Operator,-,-,-,\r\n";
    }
    return out + "\r\n";
}

void write_batch(const std::filesystem::path& dir, const BatchSpec& spec) {
    std::filesystem::create_directories(dir);
    for (const BatchRunSpec& run : spec.runs) {
        const auto folder = dir / run.name;
        switch (run.contents) {
            // The callback gets a path that has not been created here, so making the run folder is
            // its job.
            case BatchRunSpec::Contents::Written: run.write(folder); break;
            case BatchRunSpec::Contents::EmptyAcqData: std::filesystem::create_directories(folder / "AcqData"); break;
            case BatchRunSpec::Contents::NoAcqData: std::filesystem::create_directories(folder); break;
        }
    }
    // The batch is named after the last part of the path. A path ending in a slash would give an
    // empty name.
    const std::string name = dir.filename().string();
    // Raw text wins over rows, which lets a test supply a log that the row writer could not
    // produce. With neither, no file is written. The CSV below follows the same rule on its own.
    if (spec.xml_text)
        write_file(dir / "Method" / "BatchLog.xml", *spec.xml_text);
    else if (spec.xml_rows)
        write_file(dir / "Method" / "BatchLog.xml", batch_log_xml(name, *spec.xml_rows));
    if (spec.csv_text)
        write_file(dir / "BatchLog.csv", *spec.csv_text);
    else if (spec.csv_rows)
        write_file(dir / "BatchLog.csv", batch_log_csv(*spec.csv_rows));
}

}  // namespace tarnwick_fixture
