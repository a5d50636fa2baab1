// The peak picker: the noise level, each case a profile can present (a table of small profiles),
// results that do not depend on where a profile starts, which thread picks it or which version of
// the picker, the portable logarithm and exponential it fits with, and its agreement with the
// instrument's own centroids on copper.D.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/centroid/peak_picker.hpp"
#include "tarnwick/centroid/portable_math.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/blocks.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using tarnwick::noise_level;
using tarnwick::pick_peaks;
using tarnwick::PickerOptions;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- the noise level --------------------------------------------------------------------------------

TEST(NoiseLevel, MedianOfThePositiveIntensitiesToASixteenthOfAnOctave) {
    struct Case {
        std::string name;
        std::vector<float> intensity;
        float noise;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0.0f},
        {"zeros only", {0, 0, 0}, 0.0f},
        {"odd count", {3, 1, 2}, 2.0f},
        {"even count: the lower median", {4, 1, 3, 2}, 2.0f},
        {"zeros, negative values, infinity and NaN are left out", {0, 0, 0, 5, -3, 0, kInf, kNaN, 7, 1}, 5.0f},
        {"counts up to 32 exactly", {29, 31, 30}, 30.0f},
        {"above 32 rounded down to four significant bits", {33, 33, 33}, 32.0f},
        {"100 and 101 share the bin from 100 to 104", {101, 101, 1000}, 100.0f},
        {"a run of zeros around the values changes nothing", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 9}, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(noise_level(c.intensity), c.noise);
    }
}

// ---- the cases of a profile ------------------------------------------------------------------------

// An axis of exactly representable m/z, 1/16 apart: symmetric neighbours are exactly symmetric.
std::vector<double> axis(std::size_t n) {
    std::vector<double> mz(n);
    for (std::size_t i = 0; i < n; ++i) mz[i] = 100.0 + 0.0625 * static_cast<double>(i);
    return mz;
}
double at(double position) { return 100.0 + 0.0625 * position; }

// A Gaussian's samples: height h, centre c and width s, in samples.
std::vector<float> gaussian(std::size_t n, double h, double c, double s) {
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = (static_cast<double>(i) - c) / s;
        y[i] = static_cast<float>(h * std::exp(-0.5 * d * d));
    }
    return y;
}

struct Peak {
    double mz;
    double intensity;
};

// Every peak the picker reports, each within `tolerance` (a share of the sample spacing in m/z,
// and relative in intensity) of the expected one.
void expect_peaks(const raw::Peaks& got, const std::vector<Peak>& expected, double tolerance) {
    ASSERT_EQ(got.mz.size(), expected.size());
    ASSERT_EQ(got.intensity.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(got.mz[k], expected[k].mz, tolerance * 0.0625);
        EXPECT_NEAR(got.intensity[k], expected[k].intensity, tolerance * expected[k].intensity);
    }
}

TEST(PickPeaks, EachCaseOfAProfile) {
    // An absolute threshold (no noise rule) unless a case says otherwise.
    const PickerOptions above_5{0.0, 5.0};
    struct Case {
        std::string name;
        std::vector<float> intensity;
        std::vector<Peak> peaks;
        PickerOptions options;
        double tolerance = 1e-12;
    };
    const std::vector<Case> cases = {
        // The Gaussian through three samples is exact for Gaussian peaks (to the floats' rounding).
        {"a Gaussian between samples", gaussian(12, 1000.0, 5.3, 1.5), {{at(5.3), 1000.0}}, above_5, 1e-6},
        {"a Gaussian on a sample", gaussian(12, 1000.0, 6.0, 1.2), {{at(6.0), 1000.0}}, above_5, 1e-6},
        {"two Gaussians, one after the other",
         [] {
             auto y = gaussian(30, 800.0, 7.25, 1.5);
             const auto z = gaussian(30, 300.0, 20.6, 1.5);
             for (std::size_t i = 0; i < y.size(); ++i) y[i] += z[i];
             return y;
         }(),
         {{at(7.25), 800.0}, {at(20.6), 300.0}}, above_5, 1e-4},
        {"symmetric neighbours: the apex sample exactly", {0, 10, 50, 100, 50, 10, 0}, {{at(3), 100.0}}, above_5},
        // A zero beside the apex has no logarithm: the parabola through the intensities, whose
        // vertex lies a sixth of a sample right of the apex at 120 + 60²/(8·180).
        {"a zero neighbour", {0, 0, 120, 60, 0, 0}, {{at(2.0 + 1.0 / 6.0), 122.5}}, above_5},
        {"a zero on the other side", {0, 60, 120, 0, 0}, {{at(2.0 - 1.0 / 6.0), 122.5}}, above_5},
        {"a lone sample between zeros is no peak", {0, 0, 500, 0, 0, 3, 0}, {}, above_5},
        {"a lone sample above a baseline is a narrow peak", {2, 2, 500, 2, 2}, {{at(2), 500.0}}, above_5},
        {"a flat top of two: at its middle, its height", {0, 10, 80, 80, 10, 0}, {{at(2.5), 80.0}}, above_5},
        {"a saturated flat top of three", {0, 10, 1000, 1000, 1000, 20, 0}, {{at(3), 1000.0}}, above_5},
        {"a flat stretch that rises again is no peak", {0, 10, 50, 50, 80, 50, 10, 0}, {{at(4), 80.0}}, above_5},
        {"the first sample is no peak", {100, 50, 10, 0, 0}, {}, above_5},
        {"the last sample is no peak", {0, 0, 10, 50, 100}, {}, above_5},
        {"a flat top that reaches the last sample is no peak", {0, 10, 50, 50}, {}, above_5},
        {"a flat top from the first sample is no peak", {50, 50, 10, 0}, {}, above_5},
        {"fewer than three samples", {0, 100}, {}, above_5},
        {"zeros only", std::vector<float>(40, 0.0f), {}, above_5},
        // A shoulder without a maximum of its own stays part of the larger peak; with one it is a
        // peak of its own.
        {"a shoulder without a maximum", {0, 20, 60, 100, 70, 55, 50, 30, 5, 0}, {{at(3.0), 100.0}}, above_5, 0.2},
        {"a shoulder with a maximum of its own",
         {0, 20, 60, 100, 60, 40, 45, 30, 5, 0},
         {{at(3.0), 100.0}, {at(6.0), 45.0}},
         above_5,
         0.3},
        // Samples of a curve far steeper than a Gaussian: the fit's apex would exceed a float.
        {"an overshooting fit stays a float", {0, 1e-30f, 3e38f, 1e38f, 0},
         {{at(2.49308061038829215), std::numeric_limits<float>::max()}}, above_5, 1e-9},
        {"NaN is never a peak nor a neighbour of one", {0, 10, kNaN, 10, 0, 40, 90, 40, kNaN, 7, 0}, {{at(6), 90.0}},
         above_5},
        // The noise rule: the positive samples' median is 2, so peaks need 5 · 2 = 10.
        {"below signal_to_noise times the noise", {0, 2, 2, 9, 2, 2, 0, 2, 10, 2, 2, 0, 2, 2}, {{at(8), 10.0}},
         PickerOptions{}, 1e-6},
        {"and at least min_intensity", {0, 2, 2, 9, 2, 2, 0, 2, 10, 2, 2, 30, 2, 0}, {{at(11), 30.0}},
         PickerOptions{5.0, 11.0}, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_peaks(pick_peaks(axis(c.intensity.size()), c.intensity, c.options), c.peaks, c.tolerance);
    }
}

TEST(PickPeaks, AnAxisThatDoesNotRiseThroughTheApexKeepsTheApexSample) {
    const std::vector<float> y = {0, 50, 100, 60, 0};
    for (const std::vector<double>& mz : {std::vector<double>{1, 2, 3, 3, 4}, std::vector<double>{1, 3, 3, 4, 5},
                                          std::vector<double>{1, 4, 3, 2, 5}}) {
        const raw::Peaks peaks = pick_peaks(mz, y, PickerOptions{0.0, 1.0});
        ASSERT_EQ(peaks.mz.size(), 1u);
        EXPECT_EQ(peaks.mz[0], 3.0);
        EXPECT_EQ(peaks.intensity[0], 100.0f);
    }
}

// ---- the same bits wherever the profile starts and whoever picks it --------------------------------

struct Profile {
    std::vector<double> mz;
    std::vector<float> intensity;
};

// The realistic generated Q-TOF profile on its calibrated axis, with zeros at both ends.
Profile realistic(std::size_t points) {
    const auto generated = tarnwick_fixture::realistic_profile(points, 3);
    const auto calibration = raw::TofCalibration::from_coefficients(
                                 tarnwick_fixture::realistic_calibration_coefficients(),
                                 tarnwick_fixture::kRealisticCalibrationFlags, raw::CalibrationSource::DefaultMassCal)
                                 .value();
    Profile p;
    p.mz.resize(points);
    calibration.mz_axis(generated.x0, generated.dx, points, p.mz.data());
    p.intensity.assign(generated.intensities.begin(), generated.intensities.end());
    p.intensity.front() = p.intensity.back() = 0.0f;
    return p;
}

bool same_bits(const raw::Peaks& a, const raw::Peaks& b) {
    return a.mz.size() == b.mz.size() && a.intensity.size() == b.intensity.size() &&
           std::equal(a.mz.begin(), a.mz.end(), b.mz.begin(),
                      [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); }) &&
           std::equal(a.intensity.begin(), a.intensity.end(), b.intensity.begin(),
                      [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); });
}

TEST(PickPeaks, TheSameBitsWhereverTheProfileStarts) {
    // Many peaks, and every shift of the search's eight-sample blocks.
    const PickerOptions low{1.0, 0.0};
    const Profile base = realistic(60000);
    const raw::Peaks reference = pick_peaks(base.mz, base.intensity, low);
    ASSERT_GT(reference.mz.size(), 256u);
    for (std::size_t shift = 1; shift <= 9; ++shift) {
        SCOPED_TRACE(shift);
        Profile padded;
        for (std::size_t i = 0; i < shift; ++i) padded.mz.push_back(base.mz.front() - static_cast<double>(shift - i));
        padded.mz.insert(padded.mz.end(), base.mz.begin(), base.mz.end());
        for (std::size_t i = 1; i <= 2 * shift; ++i) padded.mz.push_back(base.mz.back() + static_cast<double>(i));
        padded.intensity.assign(shift, 0.0f);
        padded.intensity.insert(padded.intensity.end(), base.intensity.begin(), base.intensity.end());
        padded.intensity.resize(padded.mz.size(), 0.0f);
        EXPECT_TRUE(same_bits(pick_peaks(padded.mz, padded.intensity, low), reference));
    }
}

TEST(PickPeaks, TheSameBitsOnEveryThread) {
    const Profile profile = realistic(30000);
    const raw::Peaks reference = pick_peaks(profile.mz, profile.intensity);
    std::vector<raw::Peaks> results(4);
    {
        std::vector<std::thread> threads;  // not std::jthread: libc++ 19 has it only as experimental
        for (auto& result : results)
            threads.emplace_back([&] {
                for (int k = 0; k < 20; ++k) result = pick_peaks(profile.mz, profile.intensity);
            });
        for (auto& thread : threads) thread.join();
    }
    for (const auto& result : results) EXPECT_TRUE(same_bits(result, reference));
}

// The bits of copper.D's picked peaks are fixed: a digest (FNV-1a over the m/z bytes, then the
// intensity bytes) of what the first version of the picker gave, on every machine. Scaled by 0.3
// the counts are no longer whole numbers, whose logarithms the picker takes another way.
std::uint64_t digest(const raw::Peaks& peaks) {
    std::uint64_t h = 0xcbf29ce484222325u;
    const auto add = [&](const void* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            h ^= static_cast<const unsigned char*>(data)[i];
            h *= 0x100000001b3u;
        }
    };
    add(peaks.mz.data(), peaks.mz.size() * sizeof(double));
    add(peaks.intensity.data(), peaks.intensity.size() * sizeof(float));
    return h;
}

TEST(PickPeaks, TheSameBitsOnCopperAsEver) {
    auto reader = tarnwick::Reader::open(fs::path(TARNWICK_TEST_DATA) / "copper.D");
    ASSERT_TRUE(reader) << reader.error().display();
    const auto& records = reader->msscan().records;
    ASSERT_EQ(records.size(), 3u);
    struct Expected {
        std::size_t scan;
        float scale;
        std::size_t peaks;
        std::uint64_t digest;
    };
    for (const Expected& e : {Expected{0, 1.0f, 1926, 0xcf149c1110bd30fcu}, Expected{1, 1.0f, 1904, 0x79d402e010bf7a09u},
                              Expected{2, 1.0f, 1829, 0x41d3542ec17261a8u}, Expected{0, 0.3f, 1926, 0x7ec50db3b00764f7u}}) {
        SCOPED_TRACE(e.scan);
        auto profile = reader->spectrum(e.scan, records[e.scan], reader->analyzer());
        ASSERT_TRUE(profile) << profile.error().display();
        for (float& v : profile->intensity) v *= e.scale;
        const raw::Peaks picked = pick_peaks(profile->mz, profile->intensity);
        EXPECT_EQ(picked.mz.size(), e.peaks);
        EXPECT_EQ(digest(picked), e.digest);
    }
}

// ---- the portable logarithm and exponential ----------------------------------------------------------

std::uint64_t ulps_apart(double a, double b) {
    const auto ia = std::bit_cast<std::int64_t>(a), ib = std::bit_cast<std::int64_t>(b);
    if ((ia < 0) != (ib < 0)) return a == b ? 0 : std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ia > ib ? ia - ib : ib - ia);
}

TEST(PortableMath, WithinTwoUnitsInTheLastPlaceOfTheCLibrary) {
    namespace portable = tarnwick::portable;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uint64_t worst_log = 0, worst_exp = 0;
    for (int k = 0; k < 400000; ++k) {
        // Any positive double, values near 1 (where ln x is small), counts; exponents over the range.
        constexpr std::uint64_t kLowest = 0x0010000000000000u, kHighest = 0x7FEFFFFFFFFFFFFFu;  // normal, finite
        const double any = std::bit_cast<double>(kLowest + random() % (kHighest - kLowest));
        const double near_one = 1.0 + (unit(random) - 0.5) * std::pow(10.0, -static_cast<double>(k % 14));
        const double count = 1.0 + unit(random) * 1e7;
        for (const double x : {any, near_one, count}) worst_log = std::max(worst_log, ulps_apart(portable::log(x), std::log(x)));
        const double e = (unit(random) - 0.5) * 1400.0;
        const double small = (unit(random) - 0.5) * std::pow(10.0, -static_cast<double>(k % 16));
        for (const double x : {e, small}) worst_exp = std::max(worst_exp, ulps_apart(portable::exp(x), std::exp(x)));
    }
    EXPECT_LE(worst_log, 2u);
    EXPECT_LE(worst_exp, 2u);

    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(portable::log(1.0), 0.0);
    EXPECT_EQ(portable::exp(0.0), 1.0);
    EXPECT_EQ(portable::log(0.0), -inf);
    EXPECT_EQ(portable::log(inf), inf);
    EXPECT_TRUE(std::isnan(portable::log(-1.0)));
    EXPECT_TRUE(std::isnan(portable::log(std::nan(""))));
    EXPECT_TRUE(std::isnan(portable::exp(std::nan(""))));
    EXPECT_EQ(portable::exp(-inf), 0.0);
    EXPECT_EQ(portable::exp(inf), inf);
    EXPECT_EQ(portable::exp(710.0), inf);
    // Subnormal arguments and results.
    EXPECT_LE(ulps_apart(portable::log(4.9e-320), std::log(4.9e-320)), 2u);
    EXPECT_LE(ulps_apart(portable::exp(-740.0), std::exp(-740.0)), 2u);
}

// ---- agreement with the instrument's centroids on copper.D ------------------------------------------

TEST(PickPeaks, FindsTheInstrumentsCentroidsOnCopper) {
    auto reader = tarnwick::Reader::open(fs::path(TARNWICK_TEST_DATA) / "copper.D");
    ASSERT_TRUE(reader) << reader.error().display();
    const auto& records = reader->msscan().records;
    ASSERT_EQ(records.size(), 3u);
    std::vector<double> ppm;
    std::vector<double> height;
    std::size_t truth = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        auto profile = reader->spectrum(i, records[i], reader->analyzer());
        ASSERT_TRUE(profile) << profile.error().display();
        auto centroids =
            reader->decode_block(tarnwick::BlockKind::Centroid, *records[i].centroid_params, &*reader->calibrations()[i]);
        ASSERT_TRUE(centroids) << centroids.error().display();
        const raw::Peaks picked = pick_peaks(profile->mz, profile->intensity);
        EXPECT_GT(picked.mz.size(), 1500u);
        EXPECT_LT(picked.mz.size(), 2500u);
        const float base = *std::max_element(centroids->intensity.begin(), centroids->intensity.end());
        for (std::size_t k = 0; k < centroids->mz.size(); ++k) {
            if (centroids->intensity[k] < 0.01f * base) continue;
            ++truth;
            const double mz = centroids->mz[k];
            const auto next = std::lower_bound(picked.mz.begin(), picked.mz.end(), mz);
            auto nearest = next;
            if (next == picked.mz.end() || (next != picked.mz.begin() && mz - next[-1] < *next - mz)) nearest = next - 1;
            const double difference = (*nearest - mz) / mz * 1e6;
            if (std::fabs(difference) > 50.0) continue;
            ppm.push_back(difference);
            height.push_back(picked.intensity[static_cast<std::size_t>(nearest - picked.mz.begin())] /
                             centroids->intensity[k]);
        }
    }
    // Every centroid of 1 % of the base peak and more is found; the m/z differ by an offset (the
    // default calibration's) and a spread around it, the picker's own: half that of OpenMS'
    // PeakPickerHiRes (18 ppm, bench/centroid_agreement.py).
    EXPECT_EQ(truth, 112u);
    ASSERT_EQ(ppm.size(), truth);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[(v.size() - 1) / 2];
    };
    const double offset = median(ppm);
    EXPECT_GT(offset, -8.0);
    EXPECT_LT(offset, -4.0);
    std::vector<double> spread;
    for (const double d : ppm) spread.push_back(std::fabs(d - offset));
    std::sort(spread.begin(), spread.end());
    EXPECT_LT(spread[spread.size() * 9 / 10], 12.0);  // the 90th percentile
    // The heights are the instrument's: both are a fitted apex.
    EXPECT_NEAR(median(height), 1.0, 0.005);
}

}  // namespace
