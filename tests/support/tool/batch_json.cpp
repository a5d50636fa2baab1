// The "batch" part of the fixture tool's JSON input (see main.cpp for the whole format).
#include "tarnwick_fixture/batch.hpp"

#include "spec.hpp"

namespace tarnwick_fixture::tool {
namespace {

// A missing key and null mean the same here. An empty text is a value of its own and is kept.
std::optional<std::string> optional_text(const json& row, const char* key, const std::string& where) {
    if (!row.contains(key) || row[key].is_null()) return std::nullopt;
    if (!row[key].is_string()) fail(where + "." + key + ": expected a text or null");
    return row[key].get<std::string>();
}

std::vector<BatchLogRowSpec> rows_from_json(const json& j, const std::string& batch_name, const std::string& where) {
    if (!j.is_array()) fail(where + ": expected an array of rows");
    std::vector<BatchLogRowSpec> rows;
    for (std::size_t i = 0; i < j.size(); ++i) {
        const std::string place = where + "[" + std::to_string(i) + "]";
        check_keys(j[i], {"run", "data_file", "sample_name", "sample_type", "vial", "acquired", "result"}, place);
        BatchLogRowSpec row;
        row.data_file = optional_text(j[i], "data_file", place);
        if (const auto run = optional_text(j[i], "run", place)) {
            // Tests for the key, not its value, so even a null data_file is refused beside a run.
            // A null run counts as absent and leaves data_file as read.
            if (j[i].contains("data_file")) fail(place + ": run and data_file do not go together");
            row.data_file = batch_data_file(batch_name, *run);
        }
        row.sample_name = optional_text(j[i], "sample_name", place);
        row.sample_type = optional_text(j[i], "sample_type", place);
        row.vial = optional_text(j[i], "vial", place);
        row.acquired = optional_text(j[i], "acquired", place);
        row.result = optional_text(j[i], "result", place);
        rows.push_back(std::move(row));
    }
    return rows;
}

// One log: the rows of "log" unless the key says otherwise (rows, {"text": ...}, or null for none).
void log_from_json(const json& j, const char* key, const std::optional<std::vector<BatchLogRowSpec>>& shared,
                   const std::string& batch_name, std::optional<std::vector<BatchLogRowSpec>>& rows,
                   std::optional<std::string>& text) {
    if (!j.contains(key)) {
        // Both logs can share these rows. When "log" is missing too, this leaves the rows unset.
        rows = shared;
        return;
    }
    const json& value = j[key];
    // Neither rows nor text is touched, so an explicit null differs from a missing key, which
    // takes the shared rows.
    if (value.is_null()) return;
    if (value.is_object()) {
        check_keys(value, {"text"}, std::string("batch.") + key);
        text = value.at("text").get<std::string>();
        return;
    }
    // Replaces the shared rows for this log; nothing is merged.
    rows = rows_from_json(value, batch_name, std::string("batch.") + key);
}

}  // namespace

BatchSpec batch_from_json(const json& j, const std::string& batch_name) {
    check_keys(j, {"runs", "log", "xml", "csv"}, "batch");
    BatchSpec spec;
    const json runs = j.value("runs", json::array());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string where = "batch.runs[" + std::to_string(i) + "]";
        check_keys(runs[i], {"name", "folder", "acq_data"}, where);
        BatchRunSpec run;
        run.name = runs[i].at("name").get<std::string>();
        if (runs[i].contains("acq_data")) {
            if (runs[i].contains("folder")) fail(where + ": folder and acq_data do not go together");
            // Two different cases: null stands for no AcqData at all, "empty" for one without
            // content.
            const json& kind = runs[i]["acq_data"];
            if (kind.is_null())
                run.contents = BatchRunSpec::Contents::NoAcqData;
            else if (kind == "empty")
                run.contents = BatchRunSpec::Contents::EmptyAcqData;
            else
                fail(where + ".acq_data: \"empty\" or null");
        } else {
            const json folder = runs[i].value("folder", json::object());
            // The folder JSON is captured by value because the function is called later, when the
            // local copy here is gone; a reference would dangle. A run with no "folder" gets an
            // empty object.
            run.write = [folder](const std::filesystem::path& dir) { write_spec_folder(dir, folder); };
        }
        spec.runs.push_back(std::move(run));
    }
    std::optional<std::vector<BatchLogRowSpec>> shared;
    // Parsed once, ahead of both logs, so a bad row is reported under batch.log even if "xml" and
    // "csv" each bring their own. Unlike those two, "log" must be an array; null fails.
    if (j.contains("log")) shared = rows_from_json(j["log"], batch_name, "batch.log");
    log_from_json(j, "xml", shared, batch_name, spec.xml_rows, spec.xml_text);
    log_from_json(j, "csv", shared, batch_name, spec.csv_rows, spec.csv_text);
    return spec;
}

}  // namespace tarnwick_fixture::tool
