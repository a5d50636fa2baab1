// Blocks decoded by their entry in the MSScan.bin format table, 120,000 points each: the sampled
// X axis (a 16-byte axis header, then f32 intensities, as the triple quadrupole stores its
// profiles) beside the explicit f64 X + f32 intensity arrays of the same spectrum, on an m/z
// axis and on a flight-time axis with a six-term calibration; and the compressed profile forms
// (run-length, LZF) of the Q-TOF folders, which the same entry point decodes.
//
//   bench_formats [benchmark flags]   the benchmarks, then sampled/explicit time ratios
//
// The blocks are built here byte by byte, so the program builds against any version of the
// decoder and compares versions on the same input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/spectrum_block.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/files.hpp"

namespace {

namespace raw = tarnwick::raw;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::ByteWriter;

constexpr std::size_t kPoints = 120000;

struct Data {
    tarnwick_fixture::RealisticProfile profile = tarnwick_fixture::realistic_profile(kPoints, 1);
    raw::TofCalibration calibration =
        *raw::TofCalibration::from_coefficients(tarnwick_fixture::realistic_calibration_coefficients(),
                                                tarnwick_fixture::kRealisticCalibrationFlags,
                                                raw::CalibrationSource::DefaultMassCal);
    Bytes sampled, explicit_arrays;  // on the profile's flight-time axis; the m/z form uses the same bytes
    Bytes run_length, lzf;
    std::uint32_t lzf_size = 0;

    Data() {
        ByteWriter s, e;
        s.put(profile.x0).put(profile.dx);
        for (std::size_t i = 0; i < kPoints; ++i) e.put(static_cast<double>(i) * profile.dx + profile.x0);
        for (const std::int64_t v : profile.intensities) {
            s.put(static_cast<float>(v));
            e.put(static_cast<float>(v));
        }
        sampled = s.take();
        explicit_arrays = e.take();
        run_length = tarnwick_fixture::run_length_block(profile.x0, profile.dx, profile.intensities).bytes;
        const auto block = tarnwick_fixture::lzf_profile_block(profile.x0, profile.dx, profile.intensities32());
        lzf = block.bytes;
        lzf_size = block.uncompressed_byte_count;
    }
};

const Data& data() {
    static const Data d;
    return d;
}

raw::SpectrumFormat format(std::uint32_t compression, std::uint32_t x_unit, std::uint32_t x_form,
                           std::uint32_t y_type) {
    return raw::SpectrumFormat{1, 2, compression, 1,
                               {raw::FormatAxis{1, x_unit, 1.0, 6, x_form}, raw::FormatAxis{2, 15, 1.0, y_type, 2}}};
}

void decode(benchmark::State& state, const Bytes& block, const raw::SpectrumFormat& f,
            std::optional<std::uint32_t> uncompressed = std::nullopt) {
    const raw::SpectrumParams params{1, 0, static_cast<std::uint32_t>(block.size()), kPoints, uncompressed};
    const raw::TofCalibration* calibration = raw::has_flight_time_axis(f) ? &data().calibration : nullptr;
    if (auto first = raw::decode_format_block(block, params, f, calibration); !first) {
        state.SkipWithError(first.error().display().c_str());
        return;
    }
    for (auto _ : state) {
        auto peaks = raw::decode_format_block(block, params, f, calibration);
        benchmark::DoNotOptimize(peaks->mz.data());
    }
    bench::set_ns_per_point(state, kPoints);
}

constexpr std::uint32_t kMz = 5, kFlightTime = 7, kExplicit = 2, kSampled = 3, kInt32 = 3, kFloat32 = 5;

void BM_SampledMz(benchmark::State& state) { decode(state, data().sampled, format(0, kMz, kSampled, kFloat32)); }
void BM_ExplicitMz(benchmark::State& state) {
    decode(state, data().explicit_arrays, format(0, kMz, kExplicit, kFloat32));
}
void BM_SampledFlightTime(benchmark::State& state) {
    decode(state, data().sampled, format(0, kFlightTime, kSampled, kFloat32));
}
void BM_ExplicitFlightTime(benchmark::State& state) {
    decode(state, data().explicit_arrays, format(0, kFlightTime, kExplicit, kFloat32));
}
void BM_RunLengthFlightTime(benchmark::State& state) {
    decode(state, data().run_length, format(4096, kFlightTime, kSampled, kInt32));
}
void BM_LzfFlightTime(benchmark::State& state) {
    decode(state, data().lzf, format(512, kFlightTime, kSampled, kInt32), data().lzf_size);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Sampled/Mz", BM_SampledMz);
    benchmark::RegisterBenchmark("Explicit/Mz", BM_ExplicitMz);
    benchmark::RegisterBenchmark("Sampled/FlightTime", BM_SampledFlightTime);
    benchmark::RegisterBenchmark("Explicit/FlightTime", BM_ExplicitFlightTime);
    benchmark::RegisterBenchmark("RunLength/FlightTime", BM_RunLengthFlightTime);
    benchmark::RegisterBenchmark("Lzf/FlightTime", BM_LzfFlightTime);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("Sampled/Mz", "Explicit/Mz");
    reporter.print_ratio("Sampled/FlightTime", "Explicit/FlightTime");
    benchmark::Shutdown();
    return 0;
}
