// Flight time -> m/z over one realistic profile axis: 120,000 points with a six-term correction
// (the coefficients of a real Q-TOF default calibration), evaluated point by point through mz()
// and in one pass through mz_axis(). Items processed are points, so the rate gives ns per point.
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnwick/raw/calibration.hpp"

namespace {

using tarnwick::raw::CalibrationSource;
using tarnwick::raw::TofCalibration;

constexpr std::size_t kPoints = 120000;
// The axis of a real scan: x0 35920, dx 0.5; it runs past the correction's upper bound.
constexpr double kX0 = 35920.0;
constexpr double kDx = 0.5;

TofCalibration six_term_calibration() {
    constexpr std::array<double, 10> coefficients = {
        0.000572828777461133, 1017.4063219081,      19573.4992527375,     93949.2315149798,
        0.0194084226842458,   -1.59817794359326E-06, 3.21261224707076E-11, -3.5241336728705E-21,
        2.07715767354812E-50, -1.99149674726875E-55};
    return *TofCalibration::from_coefficients(coefficients, 3095, CalibrationSource::DefaultMassCal);
}

void BM_MzPerPoint(benchmark::State& state) {
    const TofCalibration cal = six_term_calibration();
    std::vector<double> out(kPoints);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPoints; ++i) out[i] = cal.mz(static_cast<double>(i) * kDx + kX0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_MzPerPoint);

void BM_MzAxis(benchmark::State& state) {
    const TofCalibration cal = six_term_calibration();
    std::vector<double> out(kPoints);
    for (auto _ : state) {
        cal.mz_axis(kX0, kDx, kPoints, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_MzAxis);

}  // namespace

BENCHMARK_MAIN();
