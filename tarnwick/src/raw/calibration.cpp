#include "tarnwick/raw/calibration.hpp"

#include <bit>
#include <cmath>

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

// The same operations as mz(), point by point and in the same order, arranged as straight
// loops over a chunk of points so that the compiler can vectorise every step.
void TofCalibration::mz_axis(double x0, double dx, std::size_t n, double* out) const noexcept {
    constexpr std::size_t kChunk = 512;
    alignas(64) double t[kChunk];
    alignas(64) double x[kChunk];
    alignas(64) double p[kChunk];
    alignas(64) double r[kChunk];
    alignas(64) double b[kChunk];
    const double lo = polynomial_.range_min;
    const double hi = polynomial_.range_max;
    for (std::size_t base = 0; base < n; base += kChunk) {
        const std::size_t m = n - base < kChunk ? n - base : kChunk;
        for (std::size_t j = 0; j < m; ++j) {
            const double tj = static_cast<double>(base + j) * dx + x0;
            t[j] = tj;
            x[j] = tj < lo ? lo : tj > hi ? hi : tj;
            p[j] = -0.0;
        }
        for (std::uint32_t k = 0; k < term_count_; ++k) {
            std::uint32_t pw = powers_[k];
            const double c = coeffs_[k];
            if (pw & 1u) {
                for (std::size_t j = 0; j < m; ++j) r[j] = x[j];
            } else {
                for (std::size_t j = 0; j < m; ++j) r[j] = 1.0;
            }
            for (std::size_t j = 0; j < m; ++j) b[j] = x[j];
            for (pw >>= 1; pw != 0; pw >>= 1) {
                for (std::size_t j = 0; j < m; ++j) b[j] = b[j] * b[j];
                if (pw & 1u)
                    for (std::size_t j = 0; j < m; ++j) r[j] = r[j] * b[j];
            }
            for (std::size_t j = 0; j < m; ++j) p[j] += r[j] * c;
        }
        const double a = a_;
        const double t0 = t0_;
        double* dst = out + base;
        for (std::size_t j = 0; j < m; ++j) {
            const double s = a * (t[j] - t0);
            dst[j] = s * s - p[j];
        }
    }
}

}  // namespace tarnwick::raw
