// Conversion to indexed mzML of a generated acquisition of 200 realistic 120,000-point profile
// scans (24 million points), beside a floor measured in the same run: the same spectra decoded by
// the reader, their arrays compressed with the same libdeflate levels and base64-encoded with the
// same OpenSSL call, in a plain loop that writes nothing. Figures: million points per second and
// MB per second of output (of base64 for the floor).
//
//   bench_convert [benchmark flags]   the benchmarks, then the conversion/floor time ratios
//   bench_convert --levels            size and speed of each compressor and level on these arrays
//                                     (zlib 1 to 6, libdeflate 1 to 12)
//   bench_convert --memory            peak resident memory converting 200 and 2,000 scans
//
// The conversion writes a real file in a temporary folder (the page cache, no flush to disk);
// Convert/threads:0 encodes on the reading thread like the floor, the others on encoder threads
// (compare their wall times: their CPU time is the reading thread's alone). On a shared machine
// run with --benchmark_repetitions=5 or more: the ratios then compare the fastest runs, the
// best estimate of what each does when the cores it needs are free.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include "mzml/convert.hpp"
#include "mzml/encode.hpp"
#include "support.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::Reader;

constexpr std::uint32_t kScans = 200;
constexpr std::uint32_t kPoints = 120000;

struct Folders {
    tarnwick_fixture::TempDir tmp{"tarnwick-bench-convert"};
    fs::path run = tmp.path() / "run.d";
    fs::path long_run = tmp.path() / "long.d";  // 2,000 scans, for --memory only
    fs::path output = tmp.path() / "out.mzML";
};
Folders* g_folders = nullptr;

// Written by a child process, so that writing adds nothing to this process's peak memory.
bool write_folder_in_child(const fs::path& dir, std::uint32_t scans) {
    return bench::in_child([&] {
        tarnwick_fixture::RealisticOptions options;
        options.scans = scans;
        options.points = kPoints;
        options.seed = 11;
        tarnwick_fixture::write_realistic_folder(dir, options);
    });
}

template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& v) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// ---- the floor: decode, compress, base64, nothing else -------------------------------------------

struct FloorCodec {
    libdeflate_compressor* compressor[13] = {};
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> text;

    FloorCodec() {
        for (const int level : {mzml::kMzLevel, mzml::kIntensityLevel})
            if (!compressor[level]) compressor[level] = libdeflate_alloc_compressor(level);
    }
    ~FloorCodec() {
        for (auto* c : compressor) libdeflate_free_compressor(c);
    }
    std::size_t encode(std::span<const std::uint8_t> bytes, int level) {
        packed.resize(libdeflate_zlib_compress_bound(compressor[level], bytes.size()));
        const std::size_t n = libdeflate_zlib_compress(compressor[level], bytes.data(), bytes.size(),
                                                       packed.data(), packed.size());
        text.resize(4 * ((n + 2) / 3) + 1);
        return static_cast<std::size_t>(EVP_EncodeBlock(text.data(), packed.data(), static_cast<int>(n)));
    }
};

void BM_Floor(benchmark::State& state) {
    const Reader reader = bench::open_or_die(g_folders->run);
    FloorCodec codec;
    std::uint64_t out = 0;
    for (auto _ : state) {
        out = 0;
        auto spectra = reader.iter_spectra();
        while (auto item = spectra->next()) {
            if (!*item) {
                state.SkipWithError(item->error().display().c_str());
                return;
            }
            out += codec.encode(bytes_of((*item)->mz), mzml::kMzLevel);
            out += codec.encode(bytes_of((*item)->intensity), mzml::kIntensityLevel);
        }
    }
    state.counters["Mpoints/s"] = benchmark::Counter(kScans * double{kPoints} / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(out) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Convert(benchmark::State& state) {
    const Reader reader = bench::open_or_die(g_folders->run);
    mzml::ConvertOptions options;
    options.threads = static_cast<unsigned>(state.range(0));
    std::uint64_t out = 0;
    for (auto _ : state) {
        const int fd = ::open(g_folders->output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        mzml::Output output(fd, g_folders->output);
        const auto stats = mzml::write_mzml(reader, mzml::RunDescription{}, options, output);
        ::close(fd);
        if (!stats) {
            state.SkipWithError(stats.error().message.c_str());
            return;
        }
        out = stats->bytes;
    }
    state.counters["Mpoints/s"] = benchmark::Counter(kScans * double{kPoints} / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(out) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- --levels: the figures behind the choice of compressor ----------------------------------------

double thread_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int levels_mode() {
    const Reader reader = bench::open_or_die(g_folders->run);
    struct Choice {
        std::string name;
        int level;
        bool deflate;  // libdeflate, else zlib
        double seconds[2] = {0, 0};
        std::uint64_t size[2] = {0, 0};
    };
    std::vector<Choice> choices;
    for (int level = 1; level <= 6; ++level) choices.push_back({"zlib " + std::to_string(level), level, false});
    for (int level = 1; level <= mzml::kMaxLevel; ++level)
        choices.push_back({"libdeflate " + std::to_string(level), level, true});
    std::vector<libdeflate_compressor*> compressors(mzml::kMaxLevel + 1);
    for (int level = 1; level <= mzml::kMaxLevel; ++level) compressors[level] = libdeflate_alloc_compressor(level);
    std::vector<std::uint8_t> out(64u << 20);
    std::uint64_t raw[2] = {0, 0};
    // Every fourth spectrum, each through every choice in turn, so that a busy machine slows
    // all choices alike; thread CPU time.
    auto spectra = reader.iter_spectra();
    for (std::size_t i = 0; auto item = spectra->next(); ++i) {
        if (!*item || i % 4) continue;
        const std::span<const std::uint8_t> arrays[2] = {bytes_of((*item)->mz), bytes_of((*item)->intensity)};
        for (int a = 0; a < 2; ++a) {
            raw[a] += arrays[a].size();
            for (Choice& c : choices) {
                const double start = thread_seconds();
                std::size_t n = 0;
                if (c.deflate) {
                    n = libdeflate_zlib_compress(compressors[c.level], arrays[a].data(), arrays[a].size(),
                                                 out.data(), out.size());
                } else {
                    uLongf length = out.size();
                    compress2(out.data(), &length, arrays[a].data(), arrays[a].size(), c.level);
                    n = length;
                }
                c.seconds[a] += thread_seconds() - start;
                c.size[a] += n;
            }
        }
    }
    std::printf("%-13s %21s %21s\n", "", "m/z (64-bit)", "intensity (32-bit)");
    std::printf("%-13s %10s %10s %10s %10s\n", "compressor", "MB/s", "size", "MB/s", "size");
    for (const Choice& c : choices)
        std::printf("%-13s %10.1f %10.3f %10.1f %10.3f\n", c.name.c_str(), static_cast<double>(raw[0]) / c.seconds[0] / 1e6,
                    static_cast<double>(c.size[0]) / static_cast<double>(raw[0]),
                    static_cast<double>(raw[1]) / c.seconds[1] / 1e6,
                    static_cast<double>(c.size[1]) / static_cast<double>(raw[1]));
    for (int level = 1; level <= mzml::kMaxLevel; ++level) libdeflate_free_compressor(compressors[level]);
    return 0;
}

// ---- --memory: peak resident memory of whole conversions ------------------------------------------

// Converts in a child process and reports its peak resident memory.
bool convert_in_child(const fs::path& folder, unsigned threads) {
    return bench::in_child([&] {
        const Reader reader = bench::open_or_die(folder);
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        mzml::Output output(fd, "/dev/null");
        mzml::ConvertOptions options;
        options.threads = threads;
        const auto stats = mzml::write_mzml(reader, mzml::RunDescription{}, options, output);
        if (!stats) ::_exit(1);
        std::printf("%5zu scans, %u encoder threads: %.1f MB of mzML, peak RSS %.1f MiB\n", stats->spectra,
                    threads, static_cast<double>(stats->bytes) / 1e6, bench::peak_rss_mib());
    });
}

int memory_mode() {
    if (!write_folder_in_child(g_folders->long_run, 10 * kScans)) return 1;
    for (const fs::path& folder : {g_folders->run, g_folders->long_run})
        for (const unsigned threads : {0u, 4u})
            if (!convert_in_child(folder, threads)) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool memory = false, levels = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--memory") == 0)
            memory = true;
        else if (std::strcmp(argv[i], "--levels") == 0)
            levels = true;
        else
            args.push_back(argv[i]);
    }
    Folders folders;
    g_folders = &folders;
    if (!write_folder_in_child(folders.run, kScans)) {
        std::fprintf(stderr, "writing the benchmark folder failed\n");
        return 1;
    }
    if (memory) return memory_mode();
    if (levels) return levels_mode();

    const auto fastest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    benchmark::RegisterBenchmark("Floor", BM_Floor)
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime()
        ->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark("Convert", BM_Convert)
        ->ComputeStatistics("min", fastest)
        ->ArgName("threads")
        ->Arg(0)
        ->Arg(1)
        ->Arg(2)
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"Convert/threads:0", "Convert/threads:1", "Convert/threads:2"})
        reporter.print_ratio(std::string(name) + "/iterations:1/real_time", "Floor/iterations:1/real_time", "min");
    benchmark::Shutdown();
    return 0;
}
