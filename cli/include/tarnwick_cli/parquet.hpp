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
#include <optional>
#include <string>
#include <string_view>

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

// The interpreter beside the command (python3, else python), or a failure with kTool whose message
// names the format ("parquet" or "mzpeak").
std::expected<std::filesystem::path, Failure> python_beside_command(std::string_view format);

// Writes `folder` (already opened and checked by the caller) to `destination`. A termination
// signal that arrives meanwhile goes to the writer, which removes its file; this process then
// ends by the same signal.
std::expected<ParquetStats, Failure> write_with_python(const std::filesystem::path& python,
                                                       const std::filesystem::path& folder,
                                                       const std::filesystem::path& destination,
                                                       const PythonWriter& writer, ProgressBar* progress);

}  // namespace tarnwick_cli
