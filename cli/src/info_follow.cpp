// tarnwick info --follow: a run being acquired, watched as it grows: a line for each new scan, or
// one a second when they come faster, until the acquisition has ended.
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "fenbrook_core/types.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/run/run.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick_cli/info.hpp"

namespace tarnwick_cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(250);
constexpr auto kLineEvery = std::chrono::seconds(1);

// The last scan's TIC: as recorded, else summed from its spectrum; none when it cannot be read.
std::optional<double> last_tic(const tarnwick::Run& run) {
    const tarnwick::Run::Lease lease = run.lease();
    const auto& records = run.reader().msscan().records;
    if (records.empty()) return std::nullopt;
    if (records.back().tic) return *records.back().tic;
    auto spectrum = run.pass().assemble(records.size() - 1);
    if (!spectrum) return std::nullopt;
    return fenbrook_core::SpectrumRecord::effective_tic(*spectrum);
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string tic_text(std::optional<double> tic) {
    if (!tic) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", *tic);
    return text;
}

void print_line(const std::filesystem::path& folder, const tarnwick::Run& run, bool as_json) {
    double rt = 0;
    {
        const tarnwick::Run::Lease lease = run.lease();
        const auto& records = run.reader().msscan().records;
        if (!records.empty()) rt = records.back().retention_time_min * 60.0;
    }
    const std::optional<double> tic = last_tic(run);
    const std::size_t scans = run.size();
    std::string line;
    if (as_json) {
        nlohmann::json j;
        j["path"] = folder.native();
        j["scans"] = scans;
        j["retention_time_sec"] = scans ? nlohmann::json(rt) : nlohmann::json(nullptr);
        j["tic"] = tic ? nlohmann::json(*tic) : nlohmann::json(nullptr);
        j["acquiring"] = run.acquiring();
        line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        line = tarnwick::cat(printable(run.reader().source_file_name()), ": ", scans, scans == 1 ? " scan" : " scans");
        if (scans) line += tarnwick::cat(", RT ", seconds_text(rt), " s, TIC ", tic_text(tic));
        if (!run.acquiring()) line += ", acquisition ended";
    }
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int follow_info(const std::filesystem::path& folder, bool as_json) {
    // The usual checks and the warnings of the open, then the run that grows.
    auto checked = open_folder(folder);
    if (!checked) {
        report(checked.error());
        return checked.error().code;
    }
    // The note that the acquisition has not ended is what following shows anyway.
    const std::size_t shown_warnings = checked->warnings.size() - (checked->reader.acquiring() ? 1 : 0);
    for (std::size_t i = 0; i < shown_warnings; ++i)
        std::fprintf(stderr, "tarnwick: warning: %s\n", printable(checked->warnings[i]).c_str());
    auto opened = tarnwick::Run::open(folder, 1);
    if (!opened) {
        report(Failure{kInput, "cannot open " + shown(folder) + ": " + opened.error().display()});
        return kInput;
    }
    tarnwick::Run& run = **opened;
    // Warnings while following go to standard error after the refresh that found them.
    std::vector<std::string> warnings;
    const WarningCapture capture(warnings);
    const auto show_warnings = [&] {
        for (const std::string& warning : warnings)
            std::fprintf(stderr, "tarnwick: warning: %s\n", printable(warning).c_str());
        warnings.clear();
    };
    print_line(folder, run, as_json);
    auto last_line = Clock::now();
    bool unshown = false;  // scans taken in since the last line
    while (run.acquiring() || unshown) {
        std::this_thread::sleep_for(kPoll);
        auto refreshed = run.refresh();
        show_warnings();
        if (!refreshed) {
            report(Failure{kInput, "cannot read " + shown(folder) + ": " + refreshed.error().display()});
            return kInput;
        }
        unshown = unshown || refreshed->added > 0;
        const bool ended = !run.acquiring() && !refreshed->busy;
        if ((unshown && Clock::now() - last_line >= kLineEvery) || ended) {
            print_line(folder, run, as_json);
            last_line = Clock::now();
            unshown = false;
        }
        if (ended) break;
    }
    return kOk;
}

}  // namespace tarnwick_cli
