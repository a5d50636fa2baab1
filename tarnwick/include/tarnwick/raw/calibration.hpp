// Time-of-flight mass calibration: flight time t -> m/z.
//
//   m/z = (A · (t − T0))² − P(clamp(t, range_min, range_max))
//   P(x) = Σ c_i · x^p_i over up to six terms, powers chosen by the ValueUseFlags mask
//
// The coefficient vector of both sources is ten doubles: A, T0, range min, range max, c0..c5.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw {

enum class CalibrationSource : std::uint8_t { MassCalRecord, DefaultMassCal };

// The instruction sets that the axis evaluation is compiled for. All give the same bits; the
// reader runs the widest one the processor supports.
enum class AxisKernel : std::uint8_t { Baseline, Avx2, Avx512 };
bool axis_kernel_supported(AxisKernel kernel) noexcept;

struct PolynomialStep {
    std::vector<std::pair<std::uint32_t, double>> terms;  // ascending, distinct powers 0..31
    double range_min = 0.0;
    double range_max = 0.0;

    // values: range min, range max, c0..c5 (exactly eight).
    static Result<PolynomialStep> from_flags(std::uint32_t flags, std::span<const double> values);

    friend bool operator==(const PolynomialStep&, const PolynomialStep&) = default;
};

class TofCalibration {
public:
    // coefficients: exactly ten values (A, T0, range min, range max, c0..c5).
    static Result<TofCalibration> from_coefficients(std::span<const double> coefficients,
                                                    std::uint32_t flags, CalibrationSource source);

    // Evaluates one flight time. Exact operation order, no fused multiply-add: the clamp, powers by
    // repeated squaring (least significant bit first), an accumulator starting at -0.0, then
    // (A·(t−T0))² − P.
    double mz(double t) const noexcept {
        const double x = t < polynomial_.range_min   ? polynomial_.range_min
                         : t > polynomial_.range_max ? polynomial_.range_max
                                                     : t;
        double p = -0.0;
        for (std::uint32_t i = 0; i < term_count_; ++i) p += power(x, powers_[i]) * coeffs_[i];
        const double s = a_ * (t - t0_);
        return s * s - p;
    }

    // Evaluates mz(x0 + i·dx) for i in [0, n) into out: the profile axis, in one pass.
    void mz_axis(double x0, double dx, std::size_t n, double* out) const noexcept;
    // The same with a chosen kernel, which the processor must support (axis_kernel_supported).
    void mz_axis(AxisKernel kernel, double x0, double dx, std::size_t n, double* out) const noexcept;

    static double power(double x, std::uint32_t p) noexcept {
        double r = (p & 1u) ? x : 1.0;
        double b = x;
        for (p >>= 1; p != 0; p >>= 1) {
            b = b * b;
            if (p & 1u) r = r * b;
        }
        return r;
    }

    const PolynomialStep& polynomial() const noexcept { return polynomial_; }
    double a() const noexcept { return a_; }
    double t0() const noexcept { return t0_; }
    CalibrationSource source() const noexcept { return source_; }

    friend bool operator==(const TofCalibration& x, const TofCalibration& y) {
        return x.polynomial_ == y.polynomial_ && x.a_ == y.a_ && x.t0_ == y.t0_ &&
               x.source_ == y.source_;
    }

private:
    TofCalibration() = default;  // only from_coefficients builds one: every instance is validated

    PolynomialStep polynomial_;
    double a_ = 0.0;
    double t0_ = 0.0;
    CalibrationSource source_ = CalibrationSource::DefaultMassCal;
    // The terms again as flat arrays, so the evaluation reads no vector.
    std::uint32_t term_count_ = 0;
    std::uint32_t powers_[6] = {};
    double coeffs_[6] = {};
};

}  // namespace tarnwick::raw
