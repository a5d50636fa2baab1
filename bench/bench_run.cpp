// The lazy run against its floor, on a generated folder of realistic 120,000-point profile scans
// (the folder given as the first argument, else 200 scans written to a temporary folder):
//   decode_block     Reader::decode_block of one scan's profile at a random position: read,
//                    expand, calibrate; the cost of "decoding that block alone"
//   run_assemble     the whole spectrum of that scan from a Run (record, metadata, extras)
//   pass/N           every spectrum of the run on the parallel engine with N threads (wall time)
//   pass_picked/N    the same with every spectrum picked (centroid="picked"), on the same threads
//   xic/N            100 ion chromatograms at 10 ppm over every scan, N threads (wall time)
//   arrow/N          every spectrum as Arrow record batches through the C stream, N threads (wall
//                    time), each batch released as it comes
//
//   bench_run [FOLDER] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "columnar/run_stream.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "support.hpp"
#include "tarnwick/run/run.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_folder;

std::unique_ptr<tarnwick::Run> open_run(unsigned threads) {
    auto run = tarnwick::Run::open(g_folder, threads);
    if (!run) {
        std::fprintf(stderr, "%s: %s\n", g_folder.c_str(), run.error().display().c_str());
        std::exit(1);
    }
    return std::move(*run);
}

std::vector<std::size_t> random_positions(std::size_t n) {
    std::mt19937_64 rng(42);
    std::vector<std::size_t> positions(1024);
    for (auto& p : positions) p = rng() % n;
    return positions;
}

void decode_block(benchmark::State& state) {
    const auto run = open_run(1);
    const tarnwick::Reader& reader = run->reader();
    const auto positions = random_positions(run->size());
    const tarnwick::BlockFiles files = reader.open_block_files();
    std::size_t k = 0;
    for (auto _ : state) {
        const std::size_t i = positions[k++ % positions.size()];
        const auto& record = reader.msscan().records[i];
        const auto& calibration = reader.calibrations()[i];
        auto peaks = reader.decode_block(tarnwick::BlockKind::Profile, *record.profile_params,
                                         calibration ? &*calibration : nullptr, &files);
        if (!peaks) state.SkipWithError(peaks.error().display().c_str());
        benchmark::DoNotOptimize(peaks);
    }
}

void run_assemble(benchmark::State& state) {
    const auto run = open_run(1);
    const auto positions = random_positions(run->size());
    std::size_t k = 0;
    for (auto _ : state) {
        auto item = run->pass().assemble(positions[k++ % positions.size()]);
        if (!item) state.SkipWithError(item.error().display().c_str());
        benchmark::DoNotOptimize(item);
    }
}

void pass(benchmark::State& state, std::optional<tarnwick::CentroidMethod> centroids) {
    const auto run = open_run(static_cast<unsigned>(state.range(0)));
    std::uint64_t points = 0;
    for (auto _ : state) {
        fenbrook_core::ParallelSpectra spectra(run->pass(centroids), run->threads());
        while (auto item = spectra.next()) {
            if (!*item) {
                state.SkipWithError((*item).error().display().c_str());
                break;
            }
            points += (*item)->mz.size();
            run->arrays()->give(**item);  // as the module's spectra do once Python drops them
        }
    }
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}

void arrow(benchmark::State& state) {
    std::shared_ptr<const tarnwick::Run> run = open_run(static_cast<unsigned>(state.range(0)));
    std::uint64_t rows = 0;
    for (auto _ : state) {
        ArrowArrayStream stream;
        columnar::export_stream(columnar::run_source(run, run->select({}), columnar::Layout::Spectra), {}, &stream);
        for (;;) {
            ArrowArray batch;
            if (stream.get_next(&stream, &batch) != 0) {
                state.SkipWithError(stream.get_last_error(&stream));
                break;
            }
            if (!batch.release) break;
            rows += static_cast<std::uint64_t>(batch.length);
            batch.release(&batch);
        }
        stream.release(&stream);
    }
    state.counters["spectra/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void xic(benchmark::State& state) {
    const auto run = open_run(static_cast<unsigned>(state.range(0)));
    std::vector<double> targets;
    for (int t = 0; t < 100; ++t) targets.push_back(150.0 + 9.5 * t);
    const auto windows = tarnwick::xic::around_targets(targets, 10.0, true);
    const auto positions = run->select({});
    for (auto _ : state) {
        auto result = run->xic(*windows, positions);
        if (!result) state.SkipWithError(result.error().display().c_str());
        benchmark::DoNotOptimize(result);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<tarnwick_fixture::TempDir> tmp;
    if (argc > 1 && argv[1][0] != '-') {
        g_folder = argv[1];
        --argc;
        ++argv;
    } else {
        tmp = std::make_unique<tarnwick_fixture::TempDir>("tarnwick-bench-run");
        g_folder = tmp->path() / "run.d";
        tarnwick_fixture::RealisticOptions options;
        options.scans = 200;
        options.points = 120000;
        if (!bench::in_child([&] { tarnwick_fixture::write_realistic_folder(g_folder, options); })) return 1;
    }
    benchmark::RegisterBenchmark("decode_block", decode_block);
    benchmark::RegisterBenchmark("run_assemble", run_assemble);
    // The whole-run pass on more threads too (4, 8 and 14, or the comma-separated counts of
    // $TARNWICK_BENCH_PASS_THREADS): bench/scaling.py takes it as the floor of every path.
    std::vector<int> more{4, 8, 14};
    if (const char* counts = std::getenv("TARNWICK_BENCH_PASS_THREADS")) {
        more.clear();
        for (const char* p = counts; *p;) {
            char* end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p) break;
            if (n > 2 && n <= 1024) more.push_back(static_cast<int>(n));
            p = *end == ',' ? end + 1 : end;
        }
    }
    for (const int threads : more)
        benchmark::RegisterBenchmark("pass", pass, std::nullopt)->Arg(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
    for (const int threads : {1, 2}) {
        benchmark::RegisterBenchmark("pass", pass, std::nullopt)->Arg(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("pass_picked", pass, tarnwick::CentroidMethod::Picked)
            ->Arg(threads)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("xic", xic)->Arg(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("arrow", arrow)->Arg(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("run_assemble", "decode_block");
    reporter.print_ratio("pass/1/real_time", "pass/2/real_time");
    reporter.print_ratio("pass_picked/1/real_time", "pass/1/real_time");
    reporter.print_ratio("pass_picked/2/real_time", "pass/2/real_time");
    reporter.print_ratio("xic/2/real_time", "pass/2/real_time");
    reporter.print_ratio("arrow/1/real_time", "pass/1/real_time");
    reporter.print_ratio("arrow/2/real_time", "pass/2/real_time");
    return 0;
}
