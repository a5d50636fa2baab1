// Spectrum block decoding on a realistic 120,000-point profile: LZF expansion beside liblzf on
// the same stream, run-length decoding, and whole profile blocks in both forms with a six-term
// calibration. Also the real instrument's blocks of magenta.D when present.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "support.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick_fixture/blocks.hpp"

#if __has_include(<lzf.h>)
#include <lzf.h>
#define TARNWICK_BENCH_LIBLZF 1
#endif

namespace {

using tarnwick_fixture::Bytes;

constexpr std::size_t kPoints = 120000;

struct Data {
    tarnwick_fixture::RealisticProfile profile = tarnwick_fixture::realistic_profile(kPoints, 1);
    Bytes raw = tarnwick_fixture::profile_array_bytes(profile.x0, profile.dx, profile.intensities32());
    tarnwick_fixture::ProfileBlock run_length = tarnwick_fixture::run_length_block(profile.x0, profile.dx,
                                                                                   profile.intensities);
    tarnwick_fixture::ProfileBlock lzf = tarnwick_fixture::lzf_profile_block(profile.x0, profile.dx,
                                                                             profile.intensities32());
    tarnwick::raw::TofCalibration calibration =
        *tarnwick::raw::TofCalibration::from_coefficients(tarnwick_fixture::realistic_calibration_coefficients(),
                                                          tarnwick_fixture::kRealisticCalibrationFlags,
                                                          tarnwick::raw::CalibrationSource::DefaultMassCal);
};

const Data& data() {
    static const Data d;
    return d;
}

// Output megabytes (10^6) per second.
void set_mb_per_second(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LzfDecompress(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        auto out = tarnwick::raw::lzf::decompress(d.lzf.bytes, d.raw.size());
        benchmark::DoNotOptimize(out->data());
    }
    set_mb_per_second(state, d.raw.size());
    state.counters["compression"] = static_cast<double>(d.raw.size()) / static_cast<double>(d.lzf.bytes.size());
}
BENCHMARK(BM_LzfDecompress);

#ifdef TARNWICK_BENCH_LIBLZF
// liblzf into a buffer allocated once: its best case.
void BM_LiblzfDecompress(benchmark::State& state) {
    const Data& d = data();
    Bytes out(d.raw.size());
    for (auto _ : state) {
        const unsigned n = lzf_decompress(d.lzf.bytes.data(), static_cast<unsigned>(d.lzf.bytes.size()), out.data(),
                                          static_cast<unsigned>(out.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    set_mb_per_second(state, d.raw.size());
}
BENCHMARK(BM_LiblzfDecompress);

// liblzf with the same work the decoder's interface implies: a fresh zeroed array per block.
void BM_LiblzfDecompressFreshBuffer(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        Bytes out(d.raw.size());
        const unsigned n = lzf_decompress(d.lzf.bytes.data(), static_cast<unsigned>(d.lzf.bytes.size()), out.data(),
                                          static_cast<unsigned>(out.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    set_mb_per_second(state, d.raw.size());
}
BENCHMARK(BM_LiblzfDecompressFreshBuffer);
#endif

void BM_Memcpy(benchmark::State& state) {
    const Data& d = data();
    Bytes out(d.raw.size());
    for (auto _ : state) {
        std::memcpy(out.data(), d.raw.data(), d.raw.size());
        benchmark::DoNotOptimize(out.data());
    }
    set_mb_per_second(state, d.raw.size());
}
BENCHMARK(BM_Memcpy);

void BM_RunLengthDecode(benchmark::State& state) {
    const Data& d = data();
    const auto stream = std::span<const std::uint8_t>(d.run_length.bytes).subspan(16);
    for (auto _ : state) {
        auto out = tarnwick::raw::decode_run_length(stream, kPoints);
        benchmark::DoNotOptimize(out->data());
    }
    bench::set_ns_per_point(state, kPoints);
    state.counters["bytes/pt"] = static_cast<double>(d.run_length.bytes.size()) / kPoints;
}
BENCHMARK(BM_RunLengthDecode);

// The calibration alone, to separate it from the intensity decoding in the whole-block figures.
void BM_MzAxis(benchmark::State& state) {
    const Data& d = data();
    std::vector<double> mz(kPoints);
    for (auto _ : state) {
        d.calibration.mz_axis(d.profile.x0, d.profile.dx, kPoints, mz.data());
        benchmark::DoNotOptimize(mz.data());
    }
    bench::set_ns_per_point(state, kPoints);
}
BENCHMARK(BM_MzAxis);

void BM_ProfileBlockRunLength(benchmark::State& state) {
    const Data& d = data();
    const auto params = d.run_length.spectrum_params();
    for (auto _ : state) {
        auto peaks = tarnwick::raw::decode_profile_block(d.run_length.bytes, params, d.calibration);
        benchmark::DoNotOptimize(peaks->mz.data());
    }
    bench::set_ns_per_point(state, kPoints);
}
BENCHMARK(BM_ProfileBlockRunLength);

void BM_ProfileBlockLzf(benchmark::State& state) {
    const Data& d = data();
    const auto params = d.lzf.spectrum_params();
    for (auto _ : state) {
        auto peaks = tarnwick::raw::decode_profile_block(d.lzf.bytes, params, d.calibration);
        benchmark::DoNotOptimize(peaks->mz.data());
    }
    bench::set_ns_per_point(state, kPoints);
}
BENCHMARK(BM_ProfileBlockLzf);

// The first profile block of the real acquisition (127,616 points, 1.76 stored bytes a point).
void BM_ProfileBlockMagenta(benchmark::State& state) {
    const auto acq = std::filesystem::path(TARNWICK_TEST_DATA) / "magenta.D/AcqData";
    auto scan = tarnwick::raw::MSScan::from_path(acq / "MSScan.bin");
    if (!scan || scan->records.empty() || !scan->records[0].profile_params) {
        state.SkipWithError("magenta.D not available");
        return;
    }
    const auto params = *scan->records[0].profile_params;
    auto block = tarnwick::raw::read_bytes(acq / "MSProfile.bin", params.offset, params.byte_count);
    if (!block) {
        state.SkipWithError("magenta.D not readable");
        return;
    }
    const auto& cal = data().calibration;
    for (auto _ : state) {
        auto peaks = tarnwick::raw::decode_profile_block(*block, params, cal);
        benchmark::DoNotOptimize(peaks->mz.data());
    }
    bench::set_ns_per_point(state, params.point_count);
}
BENCHMARK(BM_ProfileBlockMagenta);

}  // namespace

BENCHMARK_MAIN();
