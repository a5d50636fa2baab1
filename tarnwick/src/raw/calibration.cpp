#include "tarnwick/raw/calibration.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "tarnwick/text.hpp"

namespace tarnwick::raw {
namespace {
constexpr std::size_t kCoefficientCount = 10;
constexpr std::size_t kPolynomialValueCount = 8;
constexpr unsigned kMaxTerms = 6;
}  // namespace

Result<PolynomialStep> PolynomialStep::from_flags(std::uint32_t flags, std::span<const double> values) {
    if (values.size() != kPolynomialValueCount)
        return parse_error(cat("Polynomial calibration step needs ", kPolynomialValueCount,
                               " values, got ", values.size()));
    for (double v : values) {
        if (!std::isfinite(v))
            return parse_error("Polynomial calibration step has a non-finite value: " + float_list(values));
    }
    if (values[0] > values[1])
        return parse_error("Polynomial calibration range is inverted: " + float_text(values[0]) + " > " +
                           float_text(values[1]));
    const unsigned count = static_cast<unsigned>(std::popcount(flags));
    if (count > kMaxTerms)
        return parse_error(cat("Polynomial ValueUseFlags ", flags, " selects ", count,
                               " powers; at most ", kMaxTerms, " coefficients exist"));
    for (std::size_t i = 2 + count; i < kPolynomialValueCount; ++i) {
        if (values[i] != 0.0)
            return parse_error("Polynomial coefficient " + float_text(values[i]) +
                               cat(" has no power in ValueUseFlags ", flags));
    }
    PolynomialStep step;
    step.range_min = values[0];
    step.range_max = values[1];
    std::size_t next = 2;
    for (std::uint32_t power = 0; power < 32; ++power) {
        if (flags & (1u << power)) step.terms.emplace_back(power, values[next++]);
    }
    return step;
}

Result<TofCalibration> TofCalibration::from_coefficients(std::span<const double> coefficients,
                                                         std::uint32_t flags, CalibrationSource source) {
    if (coefficients.size() != kCoefficientCount)
        return parse_error(cat("mass calibration needs ", kCoefficientCount, " coefficients, got ",
                               coefficients.size()));
    const double a = coefficients[0];
    const double t0 = coefficients[1];
    if (!std::isfinite(a) || a == 0.0 || !std::isfinite(t0))
        return parse_error("invalid Traditional calibration coefficients A=" + float_text(a) +
                           ", T0=" + float_text(t0));
    auto step = PolynomialStep::from_flags(flags, coefficients.subspan(2));
    if (!step) return std::unexpected(std::move(step.error()));

    TofCalibration cal;
    cal.polynomial_ = std::move(*step);
    cal.a_ = a;
    cal.t0_ = t0;
    cal.source_ = source;
    cal.term_count_ = static_cast<std::uint32_t>(cal.polynomial_.terms.size());
    for (std::uint32_t i = 0; i < cal.term_count_; ++i) {
        cal.powers_[i] = cal.polynomial_.terms[i].first;
        cal.coeffs_[i] = cal.polynomial_.terms[i].second;
    }
    return cal;
}

namespace {
constexpr std::size_t kChunk = 128;

// What the axis evaluation reads of a calibration, as plain values.
struct AxisTerms {
    double lo, hi, a, t0;
    std::uint32_t count;
    const std::uint32_t* powers;
    const double* coeffs;
};

// The same operations as mz(), in the same order for every point, arranged as straight loops
// over a chunk of points so that each one vectorises. A term's power x^p is the product, in
// ascending bit order, of the squarings x, x², x⁴, … that the repeated-squaring loop forms;
// the squarings are computed once per chunk and shared between the terms. Where that loop
// starts from r = 1 for an even p, its first product 1 · b is b exactly, so the result is the
// same bit for bit. Inlined into one function per instruction set below.
[[gnu::always_inline]] inline void axis_body(const AxisTerms& c, double x0, double dx, std::size_t n,
                                             double* out) noexcept {
    alignas(64) double t[kChunk];
    alignas(64) double p[kChunk];
    alignas(64) double r[kChunk];
    alignas(64) double squares[32][kChunk];
    const double lo = c.lo;
    const double hi = c.hi;
    const double a = c.a;
    const double t0 = c.t0;
    std::uint32_t all_bits = 0;
    for (std::uint32_t k = 0; k < c.count; ++k) all_bits |= c.powers[k];
    const int top_bit = all_bits ? 31 - std::countl_zero(all_bits) : 0;

    for (std::size_t base = 0; base < n; base += kChunk) {
        const std::size_t m = n - base < kChunk ? n - base : kChunk;
        // (double)(base + j) is exact below 2^53, as is the sum of its two exact parts.
        const double first = static_cast<double>(base);
        double* x = squares[0];
        for (std::size_t j = 0; j < m; ++j) {
            const double tj = (first + static_cast<double>(static_cast<std::int32_t>(j))) * dx + x0;
            t[j] = tj;
            x[j] = tj < lo ? lo : tj > hi ? hi : tj;
            p[j] = -0.0;
        }
        for (int k = 1; k <= top_bit; ++k) {
            const double* prev = squares[k - 1];
            double* next = squares[k];
            for (std::size_t j = 0; j < m; ++j) next[j] = prev[j] * prev[j];
        }
        for (std::uint32_t k = 0; k < c.count; ++k) {
            const double coeff = c.coeffs[k];
            std::uint32_t bits = c.powers[k];
            if (bits == 0) {  // x^0 is 1 for every x
                for (std::size_t j = 0; j < m; ++j) p[j] += 1.0 * coeff;
                continue;
            }
            const double* s0 = squares[std::countr_zero(bits)];
            bits &= bits - 1;
            if (bits == 0) {
                for (std::size_t j = 0; j < m; ++j) p[j] += s0[j] * coeff;
                continue;
            }
            const double* s1 = squares[std::countr_zero(bits)];
            bits &= bits - 1;
            if (bits == 0) {
                for (std::size_t j = 0; j < m; ++j) p[j] += (s0[j] * s1[j]) * coeff;
                continue;
            }
            for (std::size_t j = 0; j < m; ++j) r[j] = s0[j] * s1[j];
            for (; bits != 0; bits &= bits - 1) {
                const double* sk = squares[std::countr_zero(bits)];
                for (std::size_t j = 0; j < m; ++j) r[j] = r[j] * sk[j];
            }
            for (std::size_t j = 0; j < m; ++j) p[j] += r[j] * coeff;
        }
        double* dst = out + base;
        for (std::size_t j = 0; j < m; ++j) {
            const double s = a * (t[j] - t0);
            dst[j] = s * s - p[j];
        }
    }
}

// One compiled copy per instruction set; each gives the same bits (no contraction into fused
// multiply-add, no reassociation), only faster on wider vectors.
[[gnu::target("avx512f")]] void axis_avx512(const AxisTerms& c, double x0, double dx, std::size_t n,
                                            double* out) noexcept {
    axis_body(c, x0, dx, n, out);
}
[[gnu::target("avx2")]] void axis_avx2(const AxisTerms& c, double x0, double dx, std::size_t n,
                                       double* out) noexcept {
    axis_body(c, x0, dx, n, out);
}
void axis_baseline(const AxisTerms& c, double x0, double dx, std::size_t n, double* out) noexcept {
    axis_body(c, x0, dx, n, out);
}

AxisKernel best_kernel() noexcept {
    if (axis_kernel_supported(AxisKernel::Avx512)) return AxisKernel::Avx512;
    if (axis_kernel_supported(AxisKernel::Avx2)) return AxisKernel::Avx2;
    return AxisKernel::Baseline;
}
}  // namespace

bool axis_kernel_supported(AxisKernel kernel) noexcept {
    switch (kernel) {
        case AxisKernel::Avx512: return __builtin_cpu_supports("avx512f");
        case AxisKernel::Avx2: return __builtin_cpu_supports("avx2");
        case AxisKernel::Baseline: return true;
    }
    return false;
}

void TofCalibration::mz_axis(double x0, double dx, std::size_t n, double* out) const noexcept {
    static const AxisKernel kernel = best_kernel();
    mz_axis(kernel, x0, dx, n, out);
}

void TofCalibration::mz_axis(AxisKernel kernel, double x0, double dx, std::size_t n,
                             double* out) const noexcept {
    const AxisTerms terms{polynomial_.range_min, polynomial_.range_max, a_, t0_, term_count_, powers_, coeffs_};
    switch (kernel) {
        case AxisKernel::Avx512: return axis_avx512(terms, x0, dx, n, out);
        case AxisKernel::Avx2: return axis_avx2(terms, x0, dx, n, out);
        case AxisKernel::Baseline: return axis_baseline(terms, x0, dx, n, out);
    }
}

}  // namespace tarnwick::raw
