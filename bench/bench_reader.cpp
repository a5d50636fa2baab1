// Reader::spectrum on generated acquisitions of 200 realistic 120,000-point profile scans, in
// run-length form and as LZF array blocks: read + decode + calibration, one thread. Beside it a
// hand-written floor doing the same work without any checks (read the block, expand it, evaluate
// the six-term calibration with TofCalibration::mz_axis), and the ratio of the two.
//
//   bench_reader [benchmark flags]   the benchmarks, then the reader/floor CPU-time ratios
//   bench_reader --memory            peak resident memory while every spectrum of a folder is
//                                    held at once (one child process per form)
//
// The folders are written by a child process, so that writing them adds nothing to this
// process's peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"

#if __has_include(<lzf.h>)
#include <lzf.h>
#define TARNWICK_BENCH_LIBLZF 1
#endif

namespace {

namespace fs = std::filesystem;
using tarnwick::Reader;
using tarnwick_fixture::ProfileForm;

constexpr std::uint32_t kScans = 200;
constexpr std::uint32_t kPoints = 120000;

struct Folders {
    tarnwick_fixture::TempDir tmp{"tarnwick-bench-reader"};
    fs::path run_length = tmp.path() / "runlength.d";
    fs::path lzf = tmp.path() / "lzf.d";
};

Folders* g_folders = nullptr;

const fs::path& folder(ProfileForm form) {
    return form == ProfileForm::RunLength ? g_folders->run_length : g_folders->lzf;
}

bool write_folders_in_child(const Folders& folders) {
    return bench::in_child([&] {
        for (ProfileForm form : {ProfileForm::RunLength, ProfileForm::LzfArray}) {
            tarnwick_fixture::RealisticOptions options;
            options.scans = kScans;
            options.points = kPoints;
            options.form = form;
            options.seed = 7;
            tarnwick_fixture::write_realistic_folder(
                form == ProfileForm::RunLength ? folders.run_length : folders.lzf, options);
        }
    });
}

// ---- the floor: the same work, written plainly, trusting the data ----------------------------

struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

Block read_block(const fs::path& path, const tarnwick::raw::SpectrumParams& p) {
    Block block{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[p.byte_count]), p.byte_count};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = ::pread(fd, block.bytes.get(), p.byte_count, static_cast<off_t>(p.offset));
    ::close(fd);
    if (got != static_cast<ssize_t>(p.byte_count)) std::abort();
    return block;
}

template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

tarnwick::raw::Peaks floor_run_length(const fs::path& path, const tarnwick::raw::SpectrumParams& p,
                                      const tarnwick::raw::TofCalibration& calibration) {
    const Block block = read_block(path, p);
    const std::uint8_t* s = block.bytes.get();
    const double x0 = load<double>(s);
    const double dx = load<double>(s + 8);
    const std::size_t n = p.point_count;
    tarnwick::raw::Peaks peaks;
    peaks.intensity.resize(n);
    float* out = peaks.intensity.data();
    std::size_t k = static_cast<std::size_t>(-static_cast<std::int64_t>(load<std::int32_t>(s + 20)));
    const std::uint8_t* q = s + 24;
    const std::uint8_t* end = s + block.size;
    unsigned width = 4;
    while (q < end) {
        std::int64_t v;
        switch (width) {
            case 1: v = load<std::int8_t>(q); break;
            case 2: v = load<std::int16_t>(q); break;
            case 4: v = load<std::int32_t>(q); break;
            default: v = load<std::int64_t>(q); break;
        }
        q += width;
        if (v >= 0) {
            out[k++] = static_cast<float>(v);
        } else {
            const std::uint64_t c = ~static_cast<std::uint64_t>(v);
            k += c >> 2;
            width = 1u << (c & 3u);
        }
    }
    peaks.mz.resize(n);
    calibration.mz_axis(x0, dx, n, peaks.mz.data());
    return peaks;
}

#ifdef TARNWICK_BENCH_LIBLZF
tarnwick::raw::Peaks floor_lzf(const fs::path& path, const tarnwick::raw::SpectrumParams& p,
                               const tarnwick::raw::TofCalibration& calibration) {
    const Block block = read_block(path, p);
    const std::size_t n = p.point_count;
    const std::size_t size = *p.uncompressed_byte_count;
    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[size]);
    if (lzf_decompress(block.bytes.get(), static_cast<unsigned>(block.size), raw.get(),
                       static_cast<unsigned>(size)) != size)
        std::abort();
    tarnwick::raw::Peaks peaks;
    peaks.intensity.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        peaks.intensity[i] = static_cast<float>(load<std::int32_t>(raw.get() + 16 + 4 * i));
    peaks.mz.resize(n);
    calibration.mz_axis(load<double>(raw.get()), load<double>(raw.get() + 8), n, peaks.mz.data());
    return peaks;
}
#endif

// The floor must compute exactly what the reader computes, or the comparison means nothing.
template <class Floor>
void check_floor(const Reader& reader, const fs::path& path, Floor floor) {
    const auto& record = reader.msscan().records.at(0);
    auto spectrum = reader.spectrum(0, record, reader.analyzer());
    const auto peaks = floor(path, *record.profile_params, *reader.calibrations().at(0));
    if (!spectrum || spectrum->mz != peaks.mz || spectrum->intensity != peaks.intensity) {
        std::fprintf(stderr, "floor loop and reader disagree on %s\n", path.c_str());
        std::exit(1);
    }
}

// ---- benchmarks -------------------------------------------------------------------------------

void set_points(benchmark::State& state) {
    state.counters["Mpoints/s"] = benchmark::Counter(kPoints / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReaderSpectrum(benchmark::State& state, ProfileForm form) {
    const Reader reader = bench::open_or_die(folder(form));
    const auto& records = reader.msscan().records;
    std::uint64_t stored = 0;
    for (const auto& r : records) stored += r.profile_params->byte_count;
    std::size_t i = 0;
    for (auto _ : state) {
        auto spectrum = reader.spectrum(i, records[i], reader.analyzer());
        if (!spectrum) {
            state.SkipWithError(spectrum.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(spectrum->mz.data());
        i = (i + 1) % records.size();
    }
    set_points(state);
    state.counters["bytes/pt"] = static_cast<double>(stored) / (static_cast<double>(records.size()) * kPoints);
}

template <class Floor>
void BM_Floor(benchmark::State& state, ProfileForm form, Floor floor) {
    const Reader reader = bench::open_or_die(folder(form));
    const auto& records = reader.msscan().records;
    check_floor(reader, reader.profile_path(), floor);
    std::size_t i = 0;
    for (auto _ : state) {
        auto peaks = floor(reader.profile_path(), *records[i].profile_params, *reader.calibrations()[i]);
        benchmark::DoNotOptimize(peaks.mz.data());
        i = (i + 1) % records.size();
    }
    set_points(state);
}

// ---- peak memory with every spectrum held -----------------------------------------------------------

void hold_all(ProfileForm form, double baseline) {
    const Reader reader = bench::open_or_die(folder(form));
    std::vector<fenbrook_core::SpectrumRecord> spectra;
    spectra.reserve(reader.msscan().records.size());
    auto sequence = reader.iter_spectra();
    std::size_t array_bytes = 0;
    while (auto item = sequence->next()) {
        if (!*item) {
            std::fprintf(stderr, "%s\n", item->error().display().c_str());
            std::exit(1);
        }
        array_bytes += (*item)->mz.size() * sizeof(double) + (*item)->intensity.size() * sizeof(float);
        spectra.push_back(std::move(**item));
    }
    std::printf("%-10s %zu spectra held: peak RSS %.1f MiB (the process before: %.1f MiB); their arrays %.1f MiB\n",
                form == ProfileForm::RunLength ? "run-length" : "LZF array", spectra.size(), bench::peak_rss_mib(),
                baseline, static_cast<double>(array_bytes) / (1024.0 * 1024.0));
}

int memory_mode() {
    const double baseline = bench::peak_rss_mib();
    for (ProfileForm form : {ProfileForm::RunLength, ProfileForm::LzfArray})
        if (!bench::in_child([&] { hold_all(form, baseline); })) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool memory = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--memory") == 0)
            memory = true;
        else
            args.push_back(argv[i]);
    }
    Folders folders;
    g_folders = &folders;
    if (!write_folders_in_child(folders)) {
        std::fprintf(stderr, "writing the benchmark folders failed\n");
        return 1;
    }
    if (memory) return memory_mode();

    benchmark::RegisterBenchmark("ReaderSpectrum/RunLength", BM_ReaderSpectrum, ProfileForm::RunLength)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Floor/RunLength", BM_Floor<decltype(&floor_run_length)>, ProfileForm::RunLength,
                                 &floor_run_length)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReaderSpectrum/LzfArray", BM_ReaderSpectrum, ProfileForm::LzfArray)
        ->Unit(benchmark::kMillisecond);
#ifdef TARNWICK_BENCH_LIBLZF
    benchmark::RegisterBenchmark("Floor/LzfArray", BM_Floor<decltype(&floor_lzf)>, ProfileForm::LzfArray, &floor_lzf)
        ->Unit(benchmark::kMillisecond);
#endif
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("ReaderSpectrum/RunLength", "Floor/RunLength");
    reporter.print_ratio("ReaderSpectrum/LzfArray", "Floor/LzfArray");
    benchmark::Shutdown();
    return 0;
}
