#include "tarnwick/peak_picker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "tarnwick/portable_math.hpp"

namespace tarnwick {
namespace {

// A positive float's exponent and first four mantissa bits: bins of a sixteenth of an octave, in
// the order of the values. The lower edge of bin b is the float with bits b << 19. Bin 0 holds
// zero and the smallest subnormals; from kFirstNonFinite on are infinity and NaN, and the last
// bin takes the negative values too.
constexpr unsigned kBinShift = 19;
constexpr std::size_t kBins = std::size_t{1} << (31 - kBinShift);
constexpr std::size_t kWays = 4;
constexpr std::size_t kFirstNonFinite = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity()) >> kBinShift;

// The smallest float whose value is at least t.
float float_at_least(double t) noexcept {
    float f = static_cast<float>(t);
    if (static_cast<double>(f) < t) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// Bit k (k < 8) set when sample k of p may be the apex of a peak: at least `floor`, above the
// sample before it and not below the one after it (false for NaN). Reads p[-1] to p[8]. Eight
// samples without a branch: most of a scan is below the threshold, and the branches of a
// sample-by-sample test would be mispredicted at every peak's flanks.
unsigned candidates(const float* p, float floor) noexcept {
    unsigned mask = 0;
#if defined(__SSE__)
    const __m128 f = _mm_set1_ps(floor);
    for (int half = 0; half < 2; ++half) {
        const float* q = p + 4 * half;
        const __m128 y = _mm_loadu_ps(q);
        const __m128 rising = _mm_cmpgt_ps(y, _mm_loadu_ps(q - 1));
        const __m128 not_falling_into_next = _mm_cmpge_ps(y, _mm_loadu_ps(q + 1));
        const __m128 all = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(y, f), rising), not_falling_into_next);
        mask |= static_cast<unsigned>(_mm_movemask_ps(all)) << (4 * half);
    }
#else
    for (int k = 0; k < 8; ++k)
        mask |= static_cast<unsigned>(p[k] >= floor && p[k] > p[k - 1] && p[k] >= p[k + 1]) << k;
#endif
    return mask;
}

// e^h for the height h >= 0 of a fitted log-parabola above its apex sample. A peak sampled at
// four or more points a width rises less than 1/16 above its apex, where five terms of the series
// are exact to 1e-10, far within a float's precision, at half the time of the full function.
double exp_of_excess(double h) noexcept {
    if (!(h < 0.0625)) return portable::exp(h);
    return 1.0 + h * (1.0 + h * (1.0 / 2 + h * (1.0 / 6 + h * (1.0 / 24 + h * (1.0 / 120)))));
}

struct Vertex {
    double offset;  // from the apex, in m/z
    double height;  // above the apex's value
};

// The vertex of the parabola through (xa, ya), (0, 0) and (xc, yc), for xa < 0 < xc, ya < 0 and
// yc <= 0: it opens downwards. With the parabola p·x + q·x² and d = xa·xc·(xc − xa) (negative),
// p = (ya·xc² − yc·xa²)/d and q = (yc·xa − ya·xc)/d, the vertex is at −p/(2q), at height −p²/(4q):
// two independent divisions.
Vertex parabola_vertex(double xa, double ya, double xc, double yc) noexcept {
    const double np = ya * (xc * xc) - yc * (xa * xa);
    const double nq = yc * xa - ya * xc;  // positive for such points, unless rounding says otherwise
    const double d = xa * xc * (xc - xa);
    if (!(nq > 0.0)) return {0.0, 0.0};
    return {-np / (2.0 * nq), -(np * np) / (4.0 * nq * d)};
}

// m/z and height of the single-sample apex i (0 < i < n - 1) that passed the noise rule.
void fit_apex(std::span<const double> mz, std::span<const float> intensity, std::size_t i,
              raw::Peaks& peaks) {
    const double xa = mz[i - 1] - mz[i];
    const double xc = mz[i + 1] - mz[i];
    const double a = intensity[i - 1];
    const double b = intensity[i];
    const double c = intensity[i + 1];
    if (!(xa < 0.0 && xc > 0.0) || !std::isfinite(b)) {
        peaks.mz.push_back(mz[i]);
        peaks.intensity.push_back(intensity[i]);
        return;
    }
    double height;
    Vertex v;
    if (a > 0.0 && c > 0.0) {
        // Gaussian: the parabola through the logarithms, relative to the apex's.
        const double lb = portable::log(b);
        v = parabola_vertex(xa, portable::log(a) - lb, xc, portable::log(c) - lb);
        height = b * exp_of_excess(v.height);
    } else {
        v = parabola_vertex(xa, a - b, xc, c - b);
        height = b + v.height;
    }
    peaks.mz.push_back(mz[i] + v.offset);
    // A fit through extreme samples may overshoot what a float holds (its conversion would be
    // undefined): the largest float then.
    peaks.intensity.push_back(static_cast<float>(std::min(height, static_cast<double>(std::numeric_limits<float>::max()))));
}

}  // namespace

float noise_level(std::span<const float> intensity) noexcept {
    // Every value is counted, without a branch that runs of zeros and signal would make hard to
    // predict; the bins that are not positive numbers are left out afterwards. Four histograms
    // taken in turn, so that a run of equal values (zeros) does not wait on the same counter.
    std::array<std::array<std::uint32_t, kBins>, kWays> histograms{};
    const std::size_t n = intensity.size();
    const auto bin_of = [](float value) {
        return std::min<std::uint32_t>(std::bit_cast<std::uint32_t>(value) >> kBinShift, kBins - 1);
    };
    std::size_t i = 0;
    for (; i + kWays <= n; i += kWays)
        for (std::size_t way = 0; way < kWays; ++way) ++histograms[way][bin_of(intensity[i + way])];
    for (; i < n; ++i) ++histograms[0][bin_of(intensity[i])];
    const auto count = [&](std::size_t bin) {
        std::size_t sum = 0;
        for (const auto& histogram : histograms) sum += histogram[bin];
        return sum;
    };
    // Zero and the smallest subnormals in bin 0, the rest from kFirstNonFinite on.
    std::size_t positive = n - count(0);
    for (std::size_t bin = kFirstNonFinite; bin < kBins; ++bin) positive -= count(bin);
    if (positive == 0) return 0.0f;
    // The lower median: the bin that holds the value of rank ceil(positive / 2).
    const std::size_t rank = (positive + 1) / 2;
    std::size_t seen = 0;
    std::size_t bin = 0;
    while ((seen += count(++bin)) < rank) {
    }
    return std::bit_cast<float>(static_cast<std::uint32_t>(bin << kBinShift));
}

raw::Peaks pick_peaks(std::span<const double> mz, std::span<const float> intensity,
                      const PickerOptions& options) {
    const std::size_t n = std::min(mz.size(), intensity.size());
    intensity = intensity.first(n);
    raw::Peaks peaks;
    if (n < 3) return peaks;
    // At least the smallest positive float, so that a peak is always positive; as a float, so that
    // the samples are compared as they are.
    const float floor = float_at_least(
        std::max({options.signal_to_noise * static_cast<double>(noise_level(intensity)), options.min_intensity,
                  static_cast<double>(std::numeric_limits<float>::denorm_min())}));

    const float* y = intensity.data();
    // The apexes found are fitted in batches: the fits of a batch do not depend on each other, so
    // the processor overlaps them, where the branches of the search between them would keep it
    // waiting for each one's divisions and logarithms in turn.
    struct Apex {
        std::size_t first, last;  // last > first for a flat top
    };
    std::array<Apex, 256> batch;
    std::size_t pending = 0;
    const auto fit_batch = [&] {
        for (std::size_t k = 0; k < pending; ++k) {
            const auto [first, last] = batch[k];
            if (first == last) {
                fit_apex(mz, intensity, first, peaks);
            } else {
                peaks.mz.push_back(0.5 * mz[first] + 0.5 * mz[last]);
                peaks.intensity.push_back(y[first]);
            }
        }
        pending = 0;
    };
    // A candidate i rises into i and is not below i + 1: a peak where it falls after i, or after
    // the flat run that starts at i (whose other samples are no candidates, being equal to the
    // one before them).
    const auto consider = [&](std::size_t i) {
        std::size_t last = i;
        if (y[i + 1] < y[i]) {
            if (!(y[i - 1] > 0.0f || y[i + 1] > 0.0f)) return;  // a lone sample
        } else {
            ++last;
            while (last + 1 < n && y[last + 1] == y[i]) ++last;
            if (!(last + 1 < n && y[last + 1] < y[i])) return;  // rising again, or flat to the end
        }
        batch[pending++] = {i, last};
        if (pending == batch.size()) fit_batch();
    };
    std::size_t i = 1;
    for (; i + 9 <= n; i += 8)
        for (unsigned mask = candidates(y + i, floor); mask != 0; mask &= mask - 1)
            consider(i + static_cast<std::size_t>(std::countr_zero(mask)));
    for (; i + 1 < n; ++i)
        if (y[i] >= floor && y[i] > y[i - 1] && y[i] >= y[i + 1]) consider(i);
    fit_batch();
    return peaks;
}

}  // namespace tarnwick
