// ICP-MS runs: silver.D (1,861 scans of 2 channels) and a generated single-particle-like run of
// 100,000 scans of 3 channels (84 bytes of block a scan), opened and read whole through
// Reader::iter_spectra and iter_chromatograms, one thread. Beside them, what one scan costs piece
// by piece, so that the scan's own bytes can be told from the fixed per-scan costs:
//
//   Scan/Whole         Reader::spectrum: everything one scan costs
//   Scan/ReadBlock     raw::read_bytes of its block: open, fstat, lseek, read, close
//   Scan/DecodeBlock   its bytes (already in memory) decoded by their format-table entry
//   Scan/ApplyChannels the channel table on its spectrum (masses, level, order)
//   Scan/Floor         the scan's own bytes alone: MSProfile.bin read once, every block decoded
//
// The rest of Scan/Whole (the record's fields, its native id and the extras' texts, the
// allocations of a record) is Whole minus the pieces; the program prints that table at the end.
//
//   bench_icp [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"
#include "tarnwick/raw/msscan_formats.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/spectrum_block.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/icp.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using tarnwick::Reader;

constexpr std::uint32_t kScans = 100000;
const fs::path kSilver = fs::path(TARNWICK_TEST_DATA) / "silver.D";

struct Folders {
    tarnwick_fixture::TempDir tmp{"tarnwick-bench-icp"};
    fs::path particles = tmp.path() / "particles.d";
};
Folders* g_folders = nullptr;

const fs::path& folder(int which) { return which == 0 ? kSilver : g_folders->particles; }

void Open(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench::open_or_die(folder(static_cast<int>(state.range(0)))));
}

void Spectra(benchmark::State& state) {
    const Reader reader = bench::open_or_die(folder(static_cast<int>(state.range(0))));
    std::size_t scans = 0;
    for (auto _ : state) {
        auto sequence = reader.iter_spectra();
        while (auto item = sequence->next()) benchmark::DoNotOptimize(item->value().mz.data());
        scans += reader.msscan().records.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(scans));
}

void Chromatograms(benchmark::State& state) {
    const Reader reader = bench::open_or_die(folder(static_cast<int>(state.range(0))));
    std::size_t scans = 0;
    for (auto _ : state) {
        auto sequence = reader.iter_chromatograms();
        while (auto item = sequence->next()) benchmark::DoNotOptimize(item->value().intensity.data());
        scans += reader.msscan().records.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(scans));
}

// The pieces of one scan, each over every scan of the generated run.
struct Pieces {
    Reader reader = bench::open_or_die(g_folders->particles);
    const raw::SpectrumFormat& format = reader.msscan().formats.front();
    std::vector<std::uint8_t> profile = raw::read_file(reader.profile_path()).value();
};
Pieces* g_pieces = nullptr;

template <class Body>
void each_scan(benchmark::State& state, Body body) {
    const auto& records = g_pieces->reader.msscan().records;
    std::size_t scans = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < records.size(); ++i) body(i, records[i]);
        scans += records.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(scans));
}

void Scan_Whole(benchmark::State& state) {
    const Reader& reader = g_pieces->reader;
    each_scan(state, [&](std::size_t i, const raw::ScanRecord& r) {
        benchmark::DoNotOptimize(reader.spectrum(i, r, reader.analyzer()).value().mz.data());
    });
}

void Scan_ReadBlock(benchmark::State& state) {
    each_scan(state, [&](std::size_t, const raw::ScanRecord& r) {
        benchmark::DoNotOptimize(
            raw::read_bytes(g_pieces->reader.profile_path(), r.profile_params->offset, r.profile_params->byte_count)
                .value()
                .data());
    });
}

void Scan_DecodeBlock(benchmark::State& state) {
    each_scan(state, [&](std::size_t, const raw::ScanRecord& r) {
        const std::span<const std::uint8_t> bytes(g_pieces->profile.data() + r.profile_params->offset,
                                                  r.profile_params->byte_count);
        benchmark::DoNotOptimize(
            raw::decode_format_block(bytes, *r.profile_params, g_pieces->format, nullptr).value().mz.data());
    });
}

void Scan_ApplyChannels(benchmark::State& state) {
    // One stored spectrum's arrays, refilled before each call as the decoder hands them over.
    const auto& channels = *g_pieces->reader.icp_channels();
    const std::vector<double> stored_mz = {1, 2, 3};
    const std::vector<float> stored_intensity = {1, 2, 3};
    fenbrook_core::SpectrumRecord s;
    s.mz.resize(3);
    s.intensity.resize(3);
    each_scan(state, [&](std::size_t, const raw::ScanRecord& r) {
        std::copy(stored_mz.begin(), stored_mz.end(), s.mz.begin());
        std::copy(stored_intensity.begin(), stored_intensity.end(), s.intensity.begin());
        channels.apply(r, s);
        benchmark::DoNotOptimize(s.mz.data());
    });
}

void Scan_Floor(benchmark::State& state) {
    const Reader& reader = g_pieces->reader;
    std::size_t scans = 0;
    for (auto _ : state) {
        const auto profile = raw::read_file(reader.profile_path()).value();
        for (const raw::ScanRecord& r : reader.msscan().records) {
            const std::span<const std::uint8_t> bytes(profile.data() + r.profile_params->offset,
                                                      r.profile_params->byte_count);
            benchmark::DoNotOptimize(
                raw::decode_format_block(bytes, *r.profile_params, g_pieces->format, nullptr).value().mz.data());
        }
        scans += reader.msscan().records.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(scans));
}

// ns per scan of each benchmark, for the table at the end.
class PerScanReporter : public bench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto items = run.counters.find("items_per_second");
            if (!run.error_occurred && items != run.counters.end() && items->second.value > 0)
                per_scan_[run.benchmark_name()] = 1e9 / items->second.value;
        }
        RatioReporter::ReportRuns(runs);
    }
    void print_table() const {
        // With repetitions the median, else the single run.
        const auto ns = [&](const std::string& name) {
            auto it = per_scan_.find(name + "_median");
            if (it == per_scan_.end()) it = per_scan_.find(name);
            return it == per_scan_.end() ? 0.0 : it->second;
        };
        const double whole = ns("Scan_Whole"), read = ns("Scan_ReadBlock"), decode = ns("Scan_DecodeBlock"),
                     apply = ns("Scan_ApplyChannels"), floor = ns("Scan_Floor");
        if (whole == 0.0) return;
        std::printf("\nOne scan of the generated run (%u scans of 3 channels), CPU ns:\n", kScans);
        std::printf("  Reader::spectrum, whole            %8.0f\n", whole);
        std::printf("  reading its block (syscalls)       %8.0f  %5.1f %%\n", read, 100 * read / whole);
        std::printf("  decoding its bytes                 %8.0f  %5.1f %%\n", decode, 100 * decode / whole);
        std::printf("  channel table                      %8.0f  %5.1f %%\n", apply, 100 * apply / whole);
        std::printf("  the rest (fields, ids, extras)     %8.0f  %5.1f %%\n", whole - read - decode - apply,
                    100 * (whole - read - decode - apply) / whole);
        std::printf("  floor: its bytes read and decoded  %8.0f\n", floor);
    }

private:
    std::map<std::string, double> per_scan_;
};

}  // namespace

BENCHMARK(Open)->Arg(0)->Arg(1)->ArgName("silver0_particles1")->Unit(benchmark::kMillisecond);
BENCHMARK(Spectra)->Arg(0)->Arg(1)->ArgName("silver0_particles1")->Unit(benchmark::kMillisecond);
BENCHMARK(Chromatograms)->Arg(0)->Arg(1)->ArgName("silver0_particles1")->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_Whole)->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_ReadBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_DecodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_ApplyChannels)->Unit(benchmark::kMillisecond);
BENCHMARK(Scan_Floor)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Folders folders;
    g_folders = &folders;
    if (!bench::in_child([&] {
            tarnwick_fixture::write_single_particle_folder(folders.particles, {.scans = kScans, .channels = 3, .seed = 7});
        })) {
        std::fprintf(stderr, "cannot write the generated run\n");
        return 1;
    }
    Pieces pieces;
    g_pieces = &pieces;
    PerScanReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
