// What the benchmark programs share: work in a forked child (so that it never counts in this
// process's peak memory), opening a folder or stopping, a time-per-point counter, and a reporter
// that prints each benchmark's time as a ratio of its floor's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnwick/reader.hpp"

namespace bench {

// Runs `body` in a forked child and waits for it; true when the child ended normally.
template <class Body>
bool in_child(Body body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline tarnwick::Reader open_or_die(const std::filesystem::path& dir) {
    auto reader = tarnwick::Reader::open(dir);
    if (!reader) {
        std::fprintf(stderr, "%s: %s\n", dir.c_str(), reader.error().display().c_str());
        std::exit(1);
    }
    return std::move(*reader);
}

// Time per point, as a counter beside the benchmark's time.
inline void set_ns_per_point(benchmark::State& state, std::size_t points) {
    state.counters["per_point"] = benchmark::Counter(static_cast<double>(points),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

inline double peak_rss_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Remembers each benchmark's CPU time (the thread's own, system calls included, so the ratio
// holds on a busy machine too) and wall time per iteration, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred)
                times_[run.benchmark_name()] = {run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};
        ConsoleReporter::ReportRuns(runs);
    }

    // With repetitions the given aggregate is compared (the median unless a benchmark computes
    // another), otherwise the single runs.
    void print_ratio(const std::string& name, const std::string& floor,
                     const std::string& aggregate = "median") const {
        auto r = times_.find(name + "_" + aggregate);
        auto f = times_.find(floor + "_" + aggregate);
        if (r == times_.end() || f == times_.end()) {
            r = times_.find(name);
            f = times_.find(floor);
        }
        if (r == times_.end() || f == times_.end()) return;
        std::printf("%-26s %.2f x the CPU time of %s (wall time %.2f x)\n", name.c_str(),
                    r->second.first / f->second.first, floor.c_str(), r->second.second / f->second.second);
    }

private:
    std::map<std::string, std::pair<double, double>> times_;  // CPU, wall
};

}  // namespace bench
