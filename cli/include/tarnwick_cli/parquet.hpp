// tarnwick convert --to parquet | mzpeak: the file of a folder, written by the Python module's
// writers (pyarrow) in the Python installed beside this command. That Python is found from the
// command's own file (/proc/self/exe), never from PATH or the environment, and runs isolated
// (-I: no PYTHON* variables, no user site, not the current folder), so that nothing outside the
// installation decides what runs. The command keeps its own messages, progress bar and exit
// statuses; the writer only reports (see python-module/_tarnwick/command.py).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fenbrook_core/filters.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick_cli/common.hpp"
#include "tarnwick_cli/progress.hpp"

namespace tarnwick_cli {

struct ParquetStats {
    std::uint64_t spectra = 0;
    std::uint64_t points = 0;
    std::uint64_t bytes = 0;
};

// What the Python writer is asked for.
struct PythonWriter {
    std::string format = "parquet";  // "parquet" or "mzpeak"
    unsigned threads = 1;
    bool compress = true;
    std::optional<tarnwick::CentroidMethod> centroid;
    bool unpacked = false;         // mzpeak
    bool strip_zero_runs = false;  // mzpeak
    fenbrook_core::SpectrumFilters filters;
    bool quiet = false;  // the writer's warnings are not shown
};

// "converting to Parquet (or mzPeak) needs the Python ...": what a writer that could not run says
// first.
std::string writer_needs(std::string_view format);

// The interpreter beside the command (python3, else python), or a failure with kTool (the Parquet
// writer's writer_needs text).
std::expected<std::filesystem::path, Failure> python_beside_command();
// The same, the failure saying `needs` (what needs that Python) first.
std::expected<std::filesystem::path, Failure> python_beside_command(std::string_view needs);

// Runs `python args...` (a helper of _tarnwick) with its standard output read as JSON lines, each
// object handed to `on_message` as it comes; SIGINT, SIGTERM and SIGHUP go to the helper while it
// runs and are raised again here once it has ended. Its wait status, or why it could not start.
std::expected<int, std::string> run_python_helper(const std::filesystem::path& python, std::vector<std::string> args,
                                                  const std::function<void(const nlohmann::json&)>& on_message);
// "exit status N" or "signal N".
std::string helper_exit_text(int status);

// Writes `folder` (already opened and checked by the caller) to `destination`. A termination
// signal that arrives meanwhile goes to the writer, which removes its file; this process then
// ends by the same signal.
std::expected<ParquetStats, Failure> write_with_python(const std::filesystem::path& python,
                                                       const std::filesystem::path& folder,
                                                       const std::filesystem::path& destination,
                                                       const PythonWriter& writer, ProgressBar* progress);

}  // namespace tarnwick_cli
