// Fixture writer for batch folders (<name>.b), laid out as the instrument software writes them
// (icp-7700.b): the run folders, BatchLog.csv and Method/BatchLog.xml. A batch may be
// incomplete: runs with an empty AcqData, runs without AcqData, runs a log names that are not
// there, folders no log names, logs that are missing or broken.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick_fixture {

// One row of the logs. Absent values are written as the instrument writes an empty one: an
// empty element in the XML, "-" in the CSV.
struct BatchLogRowSpec {
    std::optional<std::string> data_file;  // e.g. D:\MassHunter\Data\test.b\1.d
    std::optional<std::string> sample_name;
    std::optional<std::string> sample_type;
    std::optional<std::string> vial;        // CSV only: the XML has no such element
    std::optional<std::string> acquired;    // written as given in both
    std::optional<std::string> result;
};

// Where the acquiring computer kept a run of the batch, as the logs record it.
std::string batch_data_file(const std::string& batch_name, const std::string& run);

std::string batch_log_xml(const std::string& batch_name, const std::vector<BatchLogRowSpec>& rows);
std::string batch_log_csv(const std::vector<BatchLogRowSpec>& rows);

struct BatchRunSpec {
    enum class Contents { Written, EmptyAcqData, NoAcqData };
    std::string name;  // the folder's name, e.g. "1.d"
    Contents contents = Contents::Written;
    std::function<void(const std::filesystem::path&)> write;  // for Written: writes the run folder
};

struct BatchSpec {
    std::vector<BatchRunSpec> runs;
    // Each log: generated from its rows, written as the given text, or absent.
    std::optional<std::vector<BatchLogRowSpec>> xml_rows;
    std::optional<std::string> xml_text;
    std::optional<std::vector<BatchLogRowSpec>> csv_rows;
    std::optional<std::string> csv_text;
};

// Creates dir (named like <name>.b) and writes the runs and logs of `spec`.
void write_batch(const std::filesystem::path& dir, const BatchSpec& spec);

}  // namespace tarnwick_fixture
