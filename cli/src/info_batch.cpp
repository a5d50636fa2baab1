// tarnwick info on a batch folder: one line per run with what the batch log records and the run's
// scans and retention times (or why it does not open), or one JSON object with each run's
// summary as `tarnwick info --json` gives it for the run.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick/utf8.hpp"
#include "tarnwick_cli/info.hpp"

namespace tarnwick_cli {
namespace {

using nlohmann::json;
using tarnwick::cat;

// Seconds to the millisecond, as a folder's summary shows its retention times.
std::string milliseconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// A run of the batch, opened for its summary.
struct BatchRun {
    const tarnwick::batch::Entry& entry;
    std::filesystem::path path;
    std::optional<OpenedFolder> opened;
    std::string error;  // the reader's message when it does not open
};

std::vector<BatchRun> open_runs(const tarnwick::batch::Batch& batch) {
    std::vector<BatchRun> runs;
    for (const tarnwick::batch::Entry& entry : batch.entries) {
        BatchRun run{entry, batch.path_of(entry), std::nullopt, {}};
        if (auto opened = open_reader(run.path))
            run.opened.emplace(std::move(*opened));
        else
            run.error = std::move(opened.error());
        runs.push_back(std::move(run));
    }
    return runs;
}

// The characters of a text as a terminal shows them (one per UTF-8 sequence).
std::size_t width(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string batch_text(const OpenedBatch& opened, const std::vector<BatchRun>& runs) {
    const tarnwick::batch::Batch& batch = opened.batch;
    std::string out = cat(printable(tarnwick::source_file_name_of(batch.root)), ": ", runs.size(),
                          runs.size() == 1 ? " run, " : " runs, ",
                          batch.log ? "in the order of " + *batch.log : std::string("by folder name"), "\n");
    // One row per run under a header; the last cell (the run's summary, or why it does not open)
    // is not padded.
    std::vector<std::vector<std::string>> rows = {
        {"run", "sample", "type", "vial", "acquired", "result", "scans", "retention time"}};
    const auto value = [](const std::optional<std::string>& v) { return v ? printable(*v) : std::string("-"); };
    for (const BatchRun& run : runs) {
        const tarnwick::batch::Entry& e = run.entry;
        std::vector<std::string> row = {printable(tarnwick::utf8::lossy(e.name)), value(e.sample_name),
                                        value(e.sample_type), value(e.vial), value(e.acquired), value(e.result)};
        if (run.opened) {
            const tarnwick::RunSummary s = tarnwick::summarize(run.opened->reader);
            row.push_back(cat(s.scan_count));
            row.push_back(s.retention_time_range_sec ? cat(milliseconds(s.retention_time_range_sec->first), " to ",
                                                           milliseconds(s.retention_time_range_sec->second), " s")
                                                     : std::string("-"));
        } else {
            row.push_back("cannot open: " + printable(run.error));
        }
        rows.push_back(std::move(row));
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c + 1 < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t c = 0; c < row.size(); ++c)
            line += " " + row[c] + (c + 1 < row.size() ? std::string(widths[c] - width(row[c]) + 1, ' ') : "");
        while (line.ends_with(' ')) line.pop_back();
        out += line + "\n";
    }
    std::vector<std::string> warnings = opened.warnings;
    for (const BatchRun& run : runs)
        if (run.opened) warnings.insert(warnings.end(), run.opened->warnings.begin(), run.opened->warnings.end());
    // As a folder's summary lists them: the label, then one warning a line under each other.
    if (warnings.empty()) warnings.push_back("-");
    for (std::size_t i = 0; i < warnings.size(); ++i)
        out += cat(i == 0 ? "  warnings       " : "                 ", printable(warnings[i]), "\n");
    return out;
}

std::string batch_json(const std::filesystem::path& path, const OpenedBatch& opened,
                       const std::vector<BatchRun>& runs) {
    const auto value = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    json list = json::array();
    for (const BatchRun& run : runs) {
        const tarnwick::batch::Entry& e = run.entry;
        list.push_back({{"name", e.name},
                        {"path", run.path.native()},
                        {"sample_name", value(e.sample_name)},
                        {"sample_type", value(e.sample_type)},
                        {"vial", value(e.vial)},
                        {"acquired", value(e.acquired)},
                        {"result", value(e.result)},
                        {"summary", run.opened ? json::parse(info_json(run.path, tarnwick::summarize(
                                                                                     run.opened->reader),
                                                                       run.opened->warnings))
                                               : json(nullptr)},
                        {"error", run.opened ? json(nullptr) : json(run.error)}});
    }
    const json j = {{"path", path.native()},
                    {"batch", opened.batch.name},
                    {"log", value(opened.batch.log)},
                    {"runs", std::move(list)},
                    {"warnings", opened.warnings}};
    // Folder names need not be UTF-8: bytes that are not become U+FFFD rather than an exception.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

int run_batch_info(const std::filesystem::path& folder, bool as_json, bool& first) {
    auto batch = open_batch_folder(folder);
    if (!batch) {
        report(batch.error());
        return batch.error().code;
    }
    const std::vector<BatchRun> runs = open_runs(batch->batch);
    const std::string text = as_json ? batch_json(folder, *batch, runs) + "\n" : batch_text(*batch, runs);
    if (!as_json && !std::exchange(first, false)) std::fputs("\n", stdout);
    std::fputs(text.c_str(), stdout);
    return kOk;
}

}  // namespace tarnwick_cli
