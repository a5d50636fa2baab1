// TofCalibration: validation messages, and m/z values checked bit for bit against arithmetic
// written out here in the exact operation order the calibration promises.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/raw/calibration.hpp"

namespace {

using tarnwick::raw::AxisKernel;
using tarnwick::raw::axis_kernel_supported;
using tarnwick::raw::CalibrationSource;
using tarnwick::raw::PolynomialStep;
using tarnwick::raw::TofCalibration;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// DefaultMassCal entry 2 of a real Q-TOF acquisition: powers 0, 1, 2, 4, 10, 11.
constexpr double kA = 0.000572828777461133;
constexpr double kT0 = 1017.4063219081;
constexpr double kLo = 19573.4992527375;
constexpr double kHi = 93949.2315149798;
constexpr double kC0 = 0.0194084226842458;
constexpr double kC1 = -1.59817794359326E-06;
constexpr double kC2 = 3.21261224707076E-11;
constexpr double kC3 = -3.5241336728705E-21;
constexpr double kC4 = 2.07715767354812E-50;
constexpr double kC5 = -1.99149674726875E-55;
constexpr std::uint32_t kMagentaFlags = 3095;
constexpr std::array<double, 10> kMagenta = {kA, kT0, kLo, kHi, kC0, kC1, kC2, kC3, kC4, kC5};

// ---- validation ----------------------------------------------------------------------------

struct InvalidCase {
    const char* label;
    std::vector<double> coefficients;
    std::uint32_t flags;
    const char* message;
};

TEST(TofCalibrationTest, RefusesInvalidCoefficientsWithExactMessages) {
    const std::vector<InvalidCase> cases = {
        {"nine values", {1, 0, 0, 1, 0, 0, 0, 0, 0}, 0, "mass calibration needs 10 coefficients, got 9"},
        {"eleven values", std::vector<double>(11, 1.0), 0, "mass calibration needs 10 coefficients, got 11"},
        {"none", {}, 0, "mass calibration needs 10 coefficients, got 0"},
        {"count before values", {kNaN, kNaN, kNaN}, 0, "mass calibration needs 10 coefficients, got 3"},
        {"zero A", {0.0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 0,
         "invalid Traditional calibration coefficients A=0, T0=1"},
        {"negative zero A", {-0.0, 0.25, 0, 1, 0, 0, 0, 0, 0, 0}, 0,
         "invalid Traditional calibration coefficients A=-0, T0=0.25"},
        {"NaN A", {kNaN, 1017.5, 0, 1, 0, 0, 0, 0, 0, 0}, 0,
         "invalid Traditional calibration coefficients A=NaN, T0=1017.5"},
        {"infinite A", {-kInf, 2, 0, 1, 0, 0, 0, 0, 0, 0}, 0,
         "invalid Traditional calibration coefficients A=-inf, T0=2"},
        {"infinite T0", {0.000572828777461133, kInf, 0, 1, 0, 0, 0, 0, 0, 0}, 0,
         "invalid Traditional calibration coefficients A=0.000572828777461133, T0=inf"},
        {"A checked before the range", {0.0, 1e20, 5, 1, 0, 0, 0, 0, 0, 0}, 0,
         "invalid Traditional calibration coefficients A=0, T0=100000000000000000000"},
        {"non-finite unused coefficient", {1, 0, 0.25, 20000, 1e-7, 1e16, 123456.789, -0.0, kNaN, kInf}, 0,
         "Polynomial calibration step has a non-finite value: "
         "[0.25, 20000.0, 1e-7, 1e16, 123456.789, -0.0, NaN, inf]"},
        {"non-finite range", {1, 0, -kInf, 1, 0.0001, 9.999e-5, 1.5e17, 2, 0, 0}, 1,
         "Polynomial calibration step has a non-finite value: "
         "[-inf, 1.0, 0.0001, 9.999e-5, 1.5e17, 2.0, 0.0, 0.0]"},
        {"non-finite before inverted", {1, 0, 5, 1, kNaN, 0, 0, 0, 0, 0}, 0,
         "Polynomial calibration step has a non-finite value: [5.0, 1.0, NaN, 0.0, 0.0, 0.0, 0.0, 0.0]"},
        {"inverted range", {1, 0, 2.5, -1, 0, 0, 0, 0, 0, 0}, 0,
         "Polynomial calibration range is inverted: 2.5 > -1"},
        {"inverted before too many powers", {1, 0, 3, 2, 0, 0, 0, 0, 0, 0}, 127,
         "Polynomial calibration range is inverted: 3 > 2"},
        {"seven powers, all zero", {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 127,
         "Polynomial ValueUseFlags 127 selects 7 powers; at most 6 coefficients exist"},
        {"every bit", {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 0xFFFFFFFFu,
         "Polynomial ValueUseFlags 4294967295 selects 32 powers; at most 6 coefficients exist"},
        {"stray c0 with mask 0", {1, 0, 0, 1, 0.5, 0, 0, 0, 0, 0}, 0,
         "Polynomial coefficient 0.5 has no power in ValueUseFlags 0"},
        {"stray c2 with mask 5", {1, 0, 0, 1, 1, 2, -3e-21, 0, 0, 7}, 5,
         "Polynomial coefficient -0.000000000000000000003 has no power in ValueUseFlags 5"},
        {"lowest stray reported first", {1, 0, 0, 1, 1, 0, 0, 0, 1e20, 4}, 1,
         "Polynomial coefficient 100000000000000000000 has no power in ValueUseFlags 1"},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = TofCalibration::from_coefficients(c.coefficients, c.flags,
                                                         CalibrationSource::MassCalRecord);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), tarnwick::Error::Kind::Parse);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(PolynomialStepTest, NeedsExactlyEightValues) {
    for (std::size_t n : {0u, 7u, 9u}) {
        const std::vector<double> values(n, 0.0);
        const auto r = PolynomialStep::from_flags(0, values);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "Polynomial calibration step needs 8 values, got " + std::to_string(n));
    }
}

TEST(PolynomialStepTest, PairsSetBitsWithCoefficientsInOrder) {
    using Terms = std::vector<std::pair<std::uint32_t, double>>;
    struct Case {
        std::uint32_t flags;
        std::array<double, 8> values;
        Terms terms;
    };
    const std::vector<Case> cases = {
        {0, {1, 2, 0, 0, 0, 0, 0, 0}, {}},
        {0, {1, 2, -0.0, 0, -0.0, 0, 0, -0.0}, {}},  // negative zero is zero
        {5, {1, 2, 0.5, -0.25, 0, 0, 0, 0}, {{0, 0.5}, {2, -0.25}}},
        {1u << 31, {0, 0, 3, 0, 0, 0, 0, 0}, {{31, 3}}},
        {kMagentaFlags, {kLo, kHi, kC0, kC1, kC2, kC3, kC4, kC5},
         {{0, kC0}, {1, kC1}, {2, kC2}, {4, kC3}, {10, kC4}, {11, kC5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const auto step = PolynomialStep::from_flags(c.flags, c.values);
        ASSERT_TRUE(step.has_value()) << step.error().message();
        EXPECT_EQ(step->terms, c.terms);
        EXPECT_EQ(step->range_min, c.values[0]);
        EXPECT_EQ(step->range_max, c.values[1]);
    }
}

TEST(TofCalibrationTest, KeepsCoefficientsAndSource) {
    const auto cal = TofCalibration::from_coefficients(kMagenta, kMagentaFlags, CalibrationSource::DefaultMassCal);
    ASSERT_TRUE(cal.has_value()) << cal.error().message();
    EXPECT_EQ(cal->a(), kA);
    EXPECT_EQ(cal->t0(), kT0);
    EXPECT_EQ(cal->source(), CalibrationSource::DefaultMassCal);
    using Terms = std::vector<std::pair<std::uint32_t, double>>;
    EXPECT_EQ(cal->polynomial().terms, (Terms{{0, kC0}, {1, kC1}, {2, kC2}, {4, kC3}, {10, kC4}, {11, kC5}}));
    EXPECT_EQ(cal->polynomial().range_min, kLo);
    EXPECT_EQ(cal->polynomial().range_max, kHi);
    const auto rec = TofCalibration::from_coefficients(kMagenta, kMagentaFlags, CalibrationSource::MassCalRecord);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->source(), CalibrationSource::MassCalRecord);
    EXPECT_FALSE(*rec == *cal);
}

// ---- evaluation ----------------------------------------------------------------------------

double sq(double v) { return v * v; }

// Powers by repeated squaring, least significant bit first, spelled out for the powers 0, 1, 2,
// 4, 10 and 11 (ValueUseFlags 3095); the terms are added in ascending power to -0.
double six_term_correction(double x, const std::array<double, 6>& c) {
    const double x2 = x * x;
    const double x4 = x2 * x2;
    const double x8 = x4 * x4;
    const double x10 = x2 * x8;        // 1010b: r = 1, then r·x², then r·x⁸ (1·x² is x² exactly)
    const double x11 = (x * x2) * x8;  // 1011b: r = x, then r·x², then r·x⁸
    double p = -0.0;
    p = p + c[0];  // x⁰ · c0 = 1 · c0
    p = p + x * c[1];
    p = p + x2 * c[2];
    p = p + x4 * c[3];
    p = p + x10 * c[4];
    p = p + x11 * c[5];
    return p;
}

double magenta_correction(double x) { return six_term_correction(x, {kC0, kC1, kC2, kC3, kC4, kC5}); }

// A calibration whose correction outweighs the Traditional part, so that every rounding step of
// the correction shows in the result (at these flight times another multiplication or summation
// order gives different bits).
constexpr std::array<double, 6> kStrong = {0.75, -1.25, 2.5, -0.375, 0.0625, -0.03125};
constexpr std::array<double, 10> kStrongCal = {1e-3, 0.125, 1.145, 1.423, 0.75, -1.25, 2.5, -0.375, 0.0625, -0.03125};

// 11111b: r = x, then r·x², r·x⁴, r·x⁸, r·x¹⁶ in that order.
double power31(double x) {
    const double x2 = x * x;
    const double x4 = x2 * x2;
    const double x8 = x4 * x4;
    const double x16 = x8 * x8;
    return (((x * x2) * x4) * x8) * x16;
}

struct MzCase {
    const char* label;
    std::array<double, 10> coefficients;
    std::uint32_t flags;
    double t;
    double expected;
};

bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(TofCalibrationTest, MzMatchesTheWrittenOutArithmeticBitForBit) {
    const double t_in = 50000.5;
    const double t_below = 1000.25;
    const double t_above = 120000.0;
    const double t_neg = -300.0;
    const std::vector<MzCase> cases = {
        {"no terms", {kA, kT0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, t_in, sq(kA * (t_in - kT0)) - -0.0},
        {"no terms, below T0", {kA, kT0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 3.0, sq(kA * (3.0 - kT0)) - -0.0},
        {"negative A", {-kA, kT0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, t_in, sq(kA * (t_in - kT0))},
        {"six terms inside", kMagenta, kMagentaFlags, t_in,
         sq(kA * (t_in - kT0)) - magenta_correction(t_in)},
        {"six terms at range min", kMagenta, kMagentaFlags, kLo,
         sq(kA * (kLo - kT0)) - magenta_correction(kLo)},
        {"six terms at range max", kMagenta, kMagentaFlags, kHi,
         sq(kA * (kHi - kT0)) - magenta_correction(kHi)},
        {"below range: correction at range min, Traditional at t", kMagenta, kMagentaFlags, t_below,
         sq(kA * (t_below - kT0)) - magenta_correction(kLo)},
        {"above range: correction at range max", kMagenta, kMagentaFlags, t_above,
         sq(kA * (t_above - kT0)) - magenta_correction(kHi)},
        {"negative A, six terms", {-kA, kT0, kLo, kHi, kC0, kC1, kC2, kC3, kC4, kC5}, kMagentaFlags, t_in,
         sq(kA * (t_in - kT0)) - magenta_correction(t_in)},
        {"power 0 inside", {2.0, 0.5, 10, 20, 0.75, 0, 0, 0, 0, 0}, 1, 15.0, sq(2.0 * (15.0 - 0.5)) - 0.75},
        {"power 0 below", {2.0, 0.5, 10, 20, 0.75, 0, 0, 0, 0, 0}, 1, t_neg, sq(2.0 * (t_neg - 0.5)) - 0.75},
        {"power 0 above", {2.0, 0.5, 10, 20, 0.75, 0, 0, 0, 0, 0}, 1, 1e9, sq(2.0 * (1e9 - 0.5)) - 0.75},
        {"strong terms inside", kStrongCal, kMagentaFlags, 1.328,
         sq(1e-3 * (1.328 - 0.125)) - six_term_correction(1.328, kStrong)},
        {"strong terms inside, again", kStrongCal, kMagentaFlags, 1.41,
         sq(1e-3 * (1.41 - 0.125)) - six_term_correction(1.41, kStrong)},
        {"strong terms below", kStrongCal, kMagentaFlags, 0.1,
         sq(1e-3 * (0.1 - 0.125)) - six_term_correction(1.145, kStrong)},
        {"strong terms above", kStrongCal, kMagentaFlags, 2.0,
         sq(1e-3 * (2.0 - 0.125)) - six_term_correction(1.423, kStrong)},
        {"power 31 inside", {1e-9, 0.125, 0.5, 1.3, 1.0, 0, 0, 0, 0, 0}, 1u << 31, 0.505,
         sq(1e-9 * (0.505 - 0.125)) - (-0.0 + power31(0.505) * 1.0)},
        {"power 31 above", {1e-9, 0.125, 0.5, 1.3, 3.5, 0, 0, 0, 0, 0}, 1u << 31, 7.0,
         sq(1e-9 * (7.0 - 0.125)) - (-0.0 + power31(1.3) * 3.5)},
        {"powers 0 and 2 below", {0.5, 4, 8, 16, 0.25, -0.125, 0, 0, 0, 0}, 5, 1.0,
         sq(0.5 * (1.0 - 4)) - ((-0.0 + 0.25) + (8.0 * 8.0) * -0.125)},
        {"equal bounds: constant correction", {0.5, 4, 9, 9, 0.25, -0.125, 0, 0, 0, 0}, 3, 100.0,
         sq(0.5 * (100.0 - 4)) - ((-0.0 + 0.25) + 9.0 * -0.125)},
        {"negative zero t at a zero range min", {0.5, 4, 0, 9, 1, 0, 0, 0, 0, 0}, 2, -0.0,
         sq(0.5 * (-0.0 - 4)) - (-0.0 + -0.0 * 1.0)},
        {"NaN t", kMagenta, kMagentaFlags, kNaN, kNaN},
        {"NaN t, no terms", {kA, kT0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kNaN, kNaN},
        {"infinite t", {kA, kT0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kInf, kInf},
    };
    for (const MzCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto cal = TofCalibration::from_coefficients(c.coefficients, c.flags,
                                                           CalibrationSource::DefaultMassCal);
        ASSERT_TRUE(cal.has_value()) << cal.error().message();
        const double got = cal->mz(c.t);
        EXPECT_TRUE(same_bits(got, c.expected)) << "got " << got << ", expected " << c.expected;
    }
}

TEST(TofCalibrationTest, PowerBySquaringFollowsItsMultiplicationOrder) {
    const double x = 0.505;
    EXPECT_EQ(TofCalibration::power(kNaN, 0), 1.0);
    EXPECT_EQ(TofCalibration::power(0.0, 0), 1.0);
    EXPECT_TRUE(same_bits(TofCalibration::power(x, 1), x));
    EXPECT_TRUE(same_bits(TofCalibration::power(x, 31), power31(x)));
    EXPECT_TRUE(same_bits(TofCalibration::power(-0.0, 3), -0.0));
}

struct AxisCase {
    const char* label;
    std::array<double, 10> coefficients;
    std::uint32_t flags;
    double x0;
    double dx;
};

// Each axis runs below, through and beyond the correction's range, across several chunks.
const std::vector<AxisCase>& axis_cases() {
    static const std::vector<AxisCase> cases = {
        {"six terms", kMagenta, kMagentaFlags, 19000.123, 0.625},
        {"six terms, whole range", kMagenta, kMagentaFlags, 15000.0, 61.7},
        {"no terms", {kA, kT0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 900.0, 1.0 / 3.0},
        {"strong terms", kStrongCal, kMagentaFlags, 1.0, 0.0003},
        {"power 31", {1e-9, 0.125, 0.5, 1.3, 1.0, 0, 0, 0, 0, 0}, 1u << 31, 0.1, 0.001},
        {"powers 0 and 2, negative A", {-0.5, 4, 8, 16, 0.25, -0.125, 0, 0, 0, 0}, 5, -2.0, 0.017},
        {"equal bounds", {0.5, 4, 9, 9, 0.25, -0.125, 0, 0, 0, 0}, 3, 0.0, 0.02},
        {"overflow to inf and NaN", {1e200, 0, 1e100, 1e300, 1e10, 1e290, 0, 0, 0, 0}, 0x41, 1e99, 1e97},
    };
    return cases;
}

// Runs every axis case through `evaluate` (an axis evaluation of n points into out) and compares
// each point with mz() bit for bit.
template <class Evaluate>
void expect_axes_equal_points(Evaluate evaluate) {
    constexpr std::size_t n = 1500;  // not a whole number of internal chunks
    for (const AxisCase& c : axis_cases()) {
        SCOPED_TRACE(c.label);
        const auto cal = TofCalibration::from_coefficients(c.coefficients, c.flags,
                                                           CalibrationSource::MassCalRecord);
        ASSERT_TRUE(cal.has_value()) << cal.error().message();
        std::vector<double> axis(n + 1, 12345.0);
        evaluate(*cal, c.x0, c.dx, n, axis.data());
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) * c.dx + c.x0;
            ASSERT_TRUE(same_bits(axis[i], cal->mz(t))) << "point " << i;
        }
        EXPECT_EQ(axis[n], 12345.0);  // nothing written past n
    }
    const auto cal = TofCalibration::from_coefficients(kMagenta, kMagentaFlags, CalibrationSource::MassCalRecord);
    double untouched = 7.0;
    evaluate(*cal, 20000.0, 1.0, 0, &untouched);
    EXPECT_EQ(untouched, 7.0);
}

TEST(TofCalibrationTest, AxisEvaluationEqualsPointByPointEvaluation) {
    expect_axes_equal_points([](const TofCalibration& cal, double x0, double dx, std::size_t n, double* out) {
        cal.mz_axis(x0, dx, n, out);
    });
}

// Every compiled kernel, whichever this processor would pick, so that none runs untested
// elsewhere. A kernel the processor lacks is skipped.
class AxisKernelTest : public ::testing::TestWithParam<AxisKernel> {};

TEST_P(AxisKernelTest, EqualsPointByPointEvaluation) {
    const AxisKernel kernel = GetParam();
    if (!axis_kernel_supported(kernel)) GTEST_SKIP() << "this processor cannot run the kernel";
    expect_axes_equal_points([kernel](const TofCalibration& cal, double x0, double dx, std::size_t n, double* out) {
        cal.mz_axis(kernel, x0, dx, n, out);
    });
}

INSTANTIATE_TEST_SUITE_P(Kernels, AxisKernelTest,
                         ::testing::Values(AxisKernel::Baseline, AxisKernel::Avx2, AxisKernel::Avx512),
                         [](const ::testing::TestParamInfo<AxisKernel>& info) {
                             switch (info.param) {
                                 case AxisKernel::Baseline: return std::string("Baseline");
                                 case AxisKernel::Avx2: return std::string("Avx2");
                                 case AxisKernel::Avx512: return std::string("Avx512");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
