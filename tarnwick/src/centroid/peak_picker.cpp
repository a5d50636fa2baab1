#include "tarnwick/centroid/peak_picker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "tarnwick/centroid/portable_math.hpp"

namespace tarnwick {
namespace {

// A positive float's exponent and first four mantissa bits: bins of a sixteenth of an octave, in
// the order of the values. The lower edge of bin b is the float with bits b << 19. Bin 0 holds
// zero and the smallest subnormals; from kFirstNonFinite on are infinity and NaN, and the last
// bin takes the negative values too.
constexpr unsigned kBinShift = 19;
constexpr std::size_t kBins = std::size_t{1} << (31 - kBinShift);
constexpr std::size_t kFirstNonFinite = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity()) >> kBinShift;

std::uint32_t bin_of(float value) noexcept {
    return std::min<std::uint32_t>(std::bit_cast<std::uint32_t>(value) >> kBinShift, kBins - 1);
}

// The counts of the noise histogram, kWays counters a bin side by side: values in turn go to
// counters of their own, so that a run of equal values (zeros) does not wait on one counter, and
// the counters of a bin share a cache line (ways kept kBins apart would share the low address bits
// that the processor compares to tell a load from an earlier store, and wait on each other).
constexpr std::size_t kWays = 4;
using Histogram = std::array<std::uint32_t, kBins * kWays>;

// Counts the bins of every value. The bins of a block of values are computed eight at a time
// first, then counted one by one.
void count_bins(std::span<const float> intensity, Histogram& histogram) noexcept {
    const std::size_t n = intensity.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t kBlock = 256;
    alignas(16) std::uint16_t bins[kBlock];
    const __m128i last = _mm_set1_epi16(static_cast<short>(kBins - 1));
    for (; i + kBlock <= n; i += kBlock) {
        for (std::size_t k = 0; k < kBlock; k += 8) {
            const auto* p = reinterpret_cast<const __m128i*>(intensity.data() + i + k);
            // Bits >> 19 is at most 8191: the signed 16-bit packing keeps it as it is.
            const __m128i low = _mm_srli_epi32(_mm_loadu_si128(p), kBinShift);
            const __m128i high = _mm_srli_epi32(_mm_loadu_si128(p + 1), kBinShift);
            _mm_store_si128(reinterpret_cast<__m128i*>(bins + k), _mm_min_epi16(_mm_packs_epi32(low, high), last));
        }
        for (std::size_t k = 0; k < kBlock; k += kWays)
            for (std::size_t way = 0; way < kWays; ++way) ++histogram[bins[k + way] * kWays + way];
    }
#endif
    for (; i + kWays <= n; i += kWays)
        for (std::size_t way = 0; way < kWays; ++way) ++histogram[bin_of(intensity[i + way]) * kWays + way];
    for (; i < n; ++i) ++histogram[bin_of(intensity[i]) * kWays];
}

// ln v of a sample's value as portable::log gives it. Detector counts are whole numbers, most of
// them small: theirs come from a table of portable::log's own results, filled on first use.
constexpr std::size_t kTabledCounts = 4096;
using CountLogs = std::array<double, kTabledCounts>;

const CountLogs& count_logs() {
    static const CountLogs table = [] {
        CountLogs t{};
        for (std::size_t k = 0; k < t.size(); ++k) t[k] = portable::log(static_cast<double>(k));
        return t;
    }();
    return table;
}

double log_of(float v, const CountLogs& logs) noexcept {
    if (v >= 0.0f && v < static_cast<float>(kTabledCounts)) {
        const auto k = static_cast<std::uint32_t>(v);
        if (static_cast<float>(k) == v) return logs[k];
    }
    return portable::log(v);
}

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
void fit_apex(const double* mz, const float* y, std::size_t i, const CountLogs& logs, double& peak_mz,
              float& peak_intensity) noexcept {
    const double xa = mz[i - 1] - mz[i];
    const double xc = mz[i + 1] - mz[i];
    const double a = y[i - 1];
    const double b = y[i];
    const double c = y[i + 1];
    if (!(xa < 0.0 && xc > 0.0) || !std::isfinite(b)) {
        peak_mz = mz[i];
        peak_intensity = y[i];
        return;
    }
    double height;
    Vertex v;
    if (a > 0.0 && c > 0.0) {
        // Gaussian: the parabola through the logarithms, relative to the apex's.
        const double lb = log_of(y[i], logs);
        v = parabola_vertex(xa, log_of(y[i - 1], logs) - lb, xc, log_of(y[i + 1], logs) - lb);
        height = b * exp_of_excess(v.height);
    } else {
        v = parabola_vertex(xa, a - b, xc, c - b);
        height = b + v.height;
    }
    peak_mz = mz[i] + v.offset;
    // A fit through extreme samples may overshoot what a float holds (its conversion would be
    // undefined): the largest float then.
    peak_intensity = static_cast<float>(std::min(height, static_cast<double>(std::numeric_limits<float>::max())));
}

// A peak's samples: first == last for a single-sample apex, last > first for a flat top.
struct Apex {
    std::size_t first, last;
};

}  // namespace

float noise_level(std::span<const float> intensity) noexcept {
    // Every value is counted, without a branch that runs of zeros and signal would make hard to
    // predict; the bins that are not positive numbers are left out afterwards.
    Histogram histogram{};
    const std::size_t n = intensity.size();
    count_bins(intensity, histogram);
    const auto count = [&](std::size_t bin) {
        std::size_t sum = 0;
        for (std::size_t way = 0; way < kWays; ++way) sum += histogram[bin * kWays + way];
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
    // The apexes first, into a list that each thread keeps for its next profile; then the peaks,
    // each array allocated once at its final size. The fits do not depend on each other, so the
    // processor overlaps them, where fitting each apex as the search finds it would keep it
    // waiting for each one's divisions and logarithms in turn.
    thread_local std::vector<Apex> apexes;
    apexes.clear();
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
        apexes.push_back({i, last});
    };
    std::size_t i = 1;
    for (; i + 9 <= n; i += 8)
        for (unsigned mask = candidates(y + i, floor); mask != 0; mask &= mask - 1)
            consider(i + static_cast<std::size_t>(std::countr_zero(mask)));
    for (; i + 1 < n; ++i)
        if (y[i] >= floor && y[i] > y[i - 1] && y[i] >= y[i + 1]) consider(i);

    const std::size_t count = apexes.size();
    peaks.mz.resize(count);
    peaks.intensity.resize(count);
    const double* x = mz.data();
    const CountLogs& logs = count_logs();
    for (std::size_t k = 0; k < count; ++k) {
        const auto [first, last] = apexes[k];
        if (first == last) {
            fit_apex(x, y, first, logs, peaks.mz[k], peaks.intensity[k]);
        } else {
            peaks.mz[k] = 0.5 * x[first] + 0.5 * x[last];
            peaks.intensity[k] = y[first];
        }
    }
    return peaks;
}

}  // namespace tarnwick
