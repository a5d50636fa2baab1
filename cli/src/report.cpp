#include "tarnwick_cli/report.hpp"

#include <cstdio>

#include <sys/wait.h>

#include "tarnwick/text.hpp"
#include "tarnwick_cli/parquet.hpp"

namespace tarnwick_cli {

std::expected<ReportStats, Failure> write_report(const std::filesystem::path& python, const ReportRequest& request) {
    std::vector<std::string> args = {python.native(), "-I", "-m", "_tarnwick.report_command", "--output",
                                     request.output.native(), "--threads", tarnwick::cat(request.threads)};
    for (const double mz : request.mz) {
        args.emplace_back("--mz");
        args.emplace_back(tarnwick::float_text(mz));
    }
    if (request.ppm) {
        args.emplace_back("--ppm");
        args.emplace_back(tarnwick::float_text(*request.ppm));
    }
    args.emplace_back("--");
    for (const auto& input : request.inputs) args.push_back(input.native());
    std::optional<nlohmann::json> result;
    const auto run = run_python_helper(python, std::move(args), [&](const nlohmann::json& message) {
        if (message.contains("ok") || message.contains("failed")) result = message;
    });
    const std::string needs(kReportNeedsPython);
    if (!run) return std::unexpected(Failure{kTool, needs + ": " + run.error()});
    if (!result || !(WIFEXITED(*run) && WEXITSTATUS(*run) == 0))
        return std::unexpected(Failure{kTool, needs + ": its report writer ended without a result (" +
                                                  helper_exit_text(*run) + ")"});
    const auto text = [](const nlohmann::json& object, const char* key) {
        return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
    };
    if (result->contains("failed")) {
        const nlohmann::json& failed = (*result)["failed"];
        const std::string kind = text(failed, "kind");
        const Exit code = kind == "input" ? kInput : kind == "output" ? kOutput : kind == "usage" ? kUsage : kTool;
        return std::unexpected(Failure{code, text(failed, "message")});
    }
    const nlohmann::json& ok = (*result)["ok"];
    const auto count = [&](const char* key) {
        return ok.contains(key) && ok[key].is_number_unsigned() ? ok[key].get<std::uint64_t>() : 0;
    };
    return ReportStats{count("runs"), count("failed"), count("bytes")};
}

int run_report(const ReportRequest& request) {
    auto python = python_beside_command(kReportNeedsPython);
    if (!python) {
        report(python.error());
        return python.error().code;
    }
    auto written = write_report(*python, request);
    if (!written) {
        report(written.error());
        return written.error().code;
    }
    // Runs that could not be read are said here too: the report is written, but not of every run.
    const std::string failed =
        written->failed ? tarnwick::cat(" (", written->failed, " not readable)") : std::string();
    char size[32];
    std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(written->bytes) / 1e6);
    std::fprintf(stdout, "%s: %llu runs%s, %s\n", printable(request.output.native()).c_str(),
                 static_cast<unsigned long long>(written->runs), failed.c_str(), size);
    return kOk;
}

}  // namespace tarnwick_cli
