// Centroid blocks: both formats, with and without a calibration, and the checks in their order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/mspeak.hpp"
#include "tarnwick_fixture/blocks.hpp"

namespace {

using tarnwick::Error;
using tarnwick::raw::CalibrationSource;
using tarnwick::raw::decode_peak_block;
using tarnwick::raw::SpectrumParams;
using tarnwick::raw::TofCalibration;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::peak_block_format2;
using tarnwick_fixture::peak_block_format3;

constexpr double kInf = std::numeric_limits<double>::infinity();

TofCalibration calibration(std::array<double, 10> coefficients, std::uint32_t flags) {
    auto cal = TofCalibration::from_coefficients(coefficients, flags, CalibrationSource::MassCalRecord);
    EXPECT_TRUE(cal.has_value());
    return *cal;
}

SpectrumParams params(std::uint32_t format, std::uint32_t n) {
    return SpectrumParams{format, 0, 0, n, std::nullopt};
}

struct Case {
    const char* name;
    Bytes block;
    SpectrumParams params;
    bool with_calibration;
    std::string error;  // "" for success
    std::vector<double> mz;
    std::vector<float> intensity;
};

TEST(PeakBlock, DecodesAndRejectsByTable) {
    const double mz3[] = {500.25, 501.5};
    const float in3[] = {10.0f, 3.5f};
    const Bytes format3 = peak_block_format3(mz3, in3);
    const double times[] = {1100.0, 1017.5, 2000.0};
    const float in2[] = {1.0f, 0.0f, 7.25f};
    const Bytes format2 = peak_block_format2(times, in2);
    Bytes format2_extra = format2;
    format2_extra.insert(format2_extra.end(), {1, 2, 3, 4});
    // Without polynomial terms, m/z = (A · (t − T0))² with A = 0.5, T0 = 1000.
    const std::vector<double> mz2 = {2500.0, 76.5625, 250000.0};
    const std::string no_calibration = "Q-TOF centroid block has no mass calibration";

    const Case cases[] = {
        {"format 3", format3, params(3, 2), false, "", {500.25, 501.5}, {10.0f, 3.5f}},
        {"format 3 ignores a calibration", format3, params(3, 2), true, "", {500.25, 501.5}, {10.0f, 3.5f}},
        {"format 3, bytes beyond 12n ignored", format3, params(3, 1), false, "", {500.25}, {10.0f}},
        {"format 3, no peaks", {}, params(3, 0), false, "", {}, {}},
        {"format 2", format2, params(2, 3), true, "", mz2, {1.0f, 0.0f, 7.25f}},
        {"format 2, bytes beyond 12n ignored", format2_extra, params(2, 3), true, "", mz2, {1.0f, 0.0f, 7.25f}},
        {"format 2, no peaks", {}, params(2, 0), true, "", {}, {}},
        {"format 2 without calibration", format2, params(2, 3), false, no_calibration, {}, {}},
        {"format 2, no peaks, no calibration", {}, params(2, 0), false, no_calibration, {}, {}},
        {"profile format", format3, params(1, 2), true, "Unknown peak format ID: 1", {}, {}},
        {"format 4", format3, params(4, 2), true, "Unknown peak format ID: 4", {}, {}},
        {"format before size", {}, params(0, 5), false, "Unknown peak format ID: 0", {}, {}},
        {"35 bytes for 3 peaks", Bytes(35, 0), params(3, 3), false, "Truncated MSPeak.bin block", {}, {}},
        {"36 bytes for 3 peaks", Bytes(36, 0), params(3, 3), false, "", {0, 0, 0}, {0, 0, 0}},
        {"size before calibration", Bytes(35, 0), params(2, 3), false, "Truncated MSPeak.bin block", {}, {}},
        {"largest peak count", Bytes(36, 0), params(3, 0xFFFFFFFFu), false, "Truncated MSPeak.bin block", {},
         {}},
    };
    const TofCalibration cal = calibration({0.5, 1000, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peaks = decode_peak_block(c.block, c.params, c.with_calibration ? &cal : nullptr);
        if (!c.error.empty()) {
            ASSERT_FALSE(peaks.has_value());
            EXPECT_EQ(peaks.error().kind(), Error::Kind::Parse);
            EXPECT_EQ(peaks.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(peaks.has_value()) << peaks.error().display();
        EXPECT_EQ(peaks->mz, c.mz);
        EXPECT_EQ(peaks->intensity, c.intensity);
    }
}

// Format 2 with a six-term calibration gives exactly TofCalibration::mz of each stored time,
// clamped range and all; stored order is kept.
TEST(PeakBlock, Format2EvaluatesTheScanCalibrationPerPeak) {
    const auto coefficients = tarnwick_fixture::realistic_calibration_coefficients();
    const TofCalibration cal = calibration(coefficients, tarnwick_fixture::kRealisticCalibrationFlags);
    const std::vector<double> times = {60000.5, 35920.0, 10000.0, 120000.0, 93949.2315149798};
    const std::vector<float> intensity = {5, 4, 3, 2, 1};
    auto peaks = decode_peak_block(peak_block_format2(times, intensity), params(2, 5), &cal);
    ASSERT_TRUE(peaks.has_value()) << peaks.error().display();
    ASSERT_EQ(peaks->mz.size(), times.size());
    for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(peaks->mz[k], cal.mz(times[k])) << k;
    EXPECT_EQ(peaks->intensity, intensity);
}

// Stored values are taken bit for bit, NaN payloads and infinities included.
TEST(PeakBlock, NonFiniteValuesPassThrough) {
    const double nan_payload = std::bit_cast<double>(0x7FF8000000001234ull);
    const float float_nan = std::bit_cast<float>(0x7FC01234u);
    const double mz[] = {nan_payload, -kInf};
    const float in[] = {float_nan, std::numeric_limits<float>::infinity()};
    auto peaks = decode_peak_block(peak_block_format3(mz, in), params(3, 2), nullptr);
    ASSERT_TRUE(peaks.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(peaks->mz[0]), 0x7FF8000000001234ull);
    EXPECT_EQ(peaks->mz[1], -kInf);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(peaks->intensity[0]), 0x7FC01234u);
    EXPECT_EQ(peaks->intensity[1], std::numeric_limits<float>::infinity());

    const TofCalibration cal = calibration({0.5, 1000, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    const double times[] = {nan_payload, kInf};
    auto format2 = decode_peak_block(peak_block_format2(times, in), params(2, 2), &cal);
    ASSERT_TRUE(format2.has_value());
    EXPECT_TRUE(std::isnan(format2->mz[0]));
    EXPECT_EQ(format2->mz[1], kInf);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(format2->intensity[0]), 0x7FC01234u);
}

}  // namespace
