// tarnwick report: the quality-control report of runs, batches or folders of runs, one HTML file
// that opens offline. Written by the Python module's report writer (_tarnwick.report) in the
// Python installed beside this command, as Parquet files are (parquet.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "tarnwick_cli/common.hpp"

namespace tarnwick_cli {

struct ReportRequest {
    std::vector<std::filesystem::path> inputs;  // runs, batches, folders of runs
    std::filesystem::path output;
    std::vector<double> mz;  // targets
    std::optional<double> ppm;
    unsigned threads = 0;
};

struct ReportStats {
    std::uint64_t runs = 0;
    std::uint64_t failed = 0;  // runs that could not be read (each a row saying why)
    std::uint64_t bytes = 0;
};

// What a failure to find that Python says.
inline constexpr std::string_view kReportNeedsPython =
    "the report needs the Python that tarnwick is installed in, beside the command";

std::expected<ReportStats, Failure> write_report(const std::filesystem::path& python, const ReportRequest& request);

// Writes the report; returns the exit status.
int run_report(const ReportRequest& request);

}  // namespace tarnwick_cli
