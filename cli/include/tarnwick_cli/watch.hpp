// tarnwick watch: runs appearing under a data folder, each converted once its acquisition has
// ended and its files are quiet; one line per run on standard output.
#pragma once

#include <filesystem>
#include <optional>

#include "tarnwick_cli/convert.hpp"
#include "tarnwick_cli/report.hpp"

namespace tarnwick_cli {

struct WatchRequest {
    std::filesystem::path dir;
    std::filesystem::path out;
    ConvertRequest convert;  // format and options of each conversion (its folders unused)
    double poll = 2.0;       // seconds between two looks at the folder
    double settle = 10.0;    // seconds a run's files must stay as they are before it is converted
    std::optional<std::filesystem::path> report;  // rewritten as runs end
    ReportRequest report_options;                 // targets and threads of that report
};

// Where a run's output goes: OUT, then the run's folder relative to DIR (a batch's runs keep their
// batch folder), then NAME.mzML (NAME.parquet, NAME.mzpeak).
std::filesystem::path watch_output(const WatchRequest& request, const std::filesystem::path& run);

// Watches until a signal ends the program; returns an exit status only when it cannot start.
int run_watch(const WatchRequest& request);

}  // namespace tarnwick_cli
