// The vendor-neutral records: enumeration texts, record operations and the library's error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fenbrook_core/enums.hpp"
#include "fenbrook_core/error.hpp"
#include "fenbrook_core/types.hpp"

namespace {

using namespace fenbrook_core;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

TEST(Enums, TextsInDeclaredOrder) {
    const std::vector<std::string_view> analyzers = {"itms", "tqms", "sqms", "tofms", "ftms", "sector"};
    for (std::size_t i = 0; i < analyzers.size(); ++i)
        EXPECT_EQ(to_text(static_cast<Analyzer>(i)), analyzers[i]);
    EXPECT_EQ(to_text(Polarity::Negative), "negative");
    EXPECT_EQ(to_text(Polarity::Positive), "positive");
    EXPECT_EQ(to_text(ScanMode::Centroid), "centroid");
    EXPECT_EQ(to_text(ScanMode::Profile), "profile");
    const std::vector<std::string_view> activations = {"hcd", "mpid", "etd",  "cid", "ecd", "irmpd",
                                                       "pd",  "pqd",  "uvpd", "sid", "ethcd"};
    for (std::size_t i = 0; i < activations.size(); ++i)
        EXPECT_EQ(to_text(static_cast<Activation>(i)), activations[i]);
    EXPECT_EQ(to_text(MobilityArrayKind::InverseReducedK0), "inverse_reduced_k0");
    EXPECT_EQ(to_text(MobilityArrayKind::DriftTimeMs), "drift_time_ms");
}

SpectrumRecord with_intensities(std::vector<float> intensity) {
    std::vector<double> mz;
    for (std::size_t i = 0; i < intensity.size(); ++i) mz.push_back(100.0 + static_cast<double>(i));
    return SpectrumRecord::with_peaks(SpectrumRecord{}, std::move(mz), std::move(intensity));
}

TEST(EffectiveTic, ReportedValueWinsEvenOverPeaks) {
    SpectrumRecord record = with_intensities({1.0f, 2.0f});
    record.reported_total_ion_current = 42.5;
    EXPECT_EQ(SpectrumRecord::effective_tic(record), 42.5);
    record.intensity.clear();
    record.mz.clear();
    EXPECT_EQ(SpectrumRecord::effective_tic(record), 42.5);
}

TEST(EffectiveTic, SumOfWidenedIntensitiesStartingAtNegativeZero) {
    struct Case {
        std::vector<float> intensity;
        double sum;
        bool negative_sign;
    };
    const std::vector<Case> cases = {
        {{}, -0.0, true},  // no peaks: negative zero
        {{-0.0f}, -0.0, true},
        {{0.0f}, 0.0, false},
        {{-0.0f, 0.0f}, 0.0, false},
        // each value widened before adding: not the float sum 0.3f
        {{0.1f, 0.2f}, static_cast<double>(0.1f) + static_cast<double>(0.2f), false},
        {{16777216.0f, 1.0f}, 16777217.0, false},  // 2^24 + 1 is exact only in double
        {{-3.0f, 1.0f}, -2.0, true},
    };
    for (const auto& c : cases) {
        const double tic = SpectrumRecord::effective_tic(with_intensities(c.intensity));
        EXPECT_EQ(tic, c.sum);
        EXPECT_EQ(std::signbit(tic), c.negative_sign) << c.intensity.size();
    }
    EXPECT_TRUE(std::isnan(SpectrumRecord::effective_tic(with_intensities({1.0f, kNaNf, 2.0f}))));
}

TEST(EffectiveBasePeak, FirstStrictMaximumOfThePeaks) {
    struct Case {
        std::vector<float> intensity;
        std::size_t index;
    };
    const std::vector<Case> cases = {
        {{5, 9, 9, 2}, 1},    // ties keep the earlier peak
        {{7}, 0},
        {{-5, -2, -9}, 1},
        {{3, kNaNf}, 0},      // NaN is never taken
        {{1, kNaNf, 4}, 2},
        {{kNaNf, 3}, 0},      // NaN at index 0 stays: nothing compares greater
    };
    for (const auto& c : cases) {
        const auto peak = SpectrumRecord::effective_base_peak(with_intensities(c.intensity));
        ASSERT_TRUE(peak.has_value());
        EXPECT_EQ(peak->first, 100.0 + static_cast<double>(c.index));
        const double expected = static_cast<double>(c.intensity[c.index]);
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(peak->second));
        else
            EXPECT_EQ(peak->second, expected);
    }
}

TEST(EffectiveBasePeak, ReportedPairOnlyWhenBothValuesArePresent) {
    SpectrumRecord none;
    EXPECT_FALSE(SpectrumRecord::effective_base_peak(none).has_value());

    SpectrumRecord both;
    both.reported_base_peak_mz = 734.5;
    both.reported_base_peak_intensity = 135604.0;
    EXPECT_EQ(SpectrumRecord::effective_base_peak(both), (std::pair{734.5, 135604.0}));  // no peaks
    both = SpectrumRecord::with_peaks(std::move(both), {1.0, 2.0}, {10.0f, 20.0f});
    EXPECT_EQ(SpectrumRecord::effective_base_peak(both), (std::pair{734.5, 135604.0}));

    SpectrumRecord mz_only = with_intensities({1.0f, 8.0f});
    mz_only.reported_base_peak_mz = 734.5;
    EXPECT_EQ(SpectrumRecord::effective_base_peak(mz_only), (std::pair{101.0, 8.0}));
    mz_only.intensity.clear();
    mz_only.mz.clear();
    EXPECT_FALSE(SpectrumRecord::effective_base_peak(mz_only).has_value());

    SpectrumRecord intensity_only = with_intensities({8.0f, 1.0f});
    intensity_only.reported_base_peak_intensity = 99.0;
    EXPECT_EQ(SpectrumRecord::effective_base_peak(intensity_only), (std::pair{100.0, 8.0}));
}

TEST(SpectrumRecordOps, WithPeaksAndWithExtraMapReplaceOnlyTheirFields) {
    SpectrumRecord record;
    record.index = 3;
    record.scan_number = 195402;
    record.native_id = "scanId=195402";
    record.ms_level = 2;
    record.polarity = Polarity::Negative;
    record.retention_time_sec = 195.4;
    record.reported_total_ion_current = 1.0;
    record.precursor.emplace();
    record.precursor->target_mz = 500.25;
    record.precursor->collision_energy = 20.0;
    record.mz = {1.0, 2.0, 3.0};
    record.intensity = {1.0f, 2.0f, 3.0f};
    record.extra = {{"tarnwick.a", "1"}};

    SpectrumRecord expected = record;
    SpectrumRecord replaced = SpectrumRecord::with_peaks(record, {10.0}, {7.0f});
    EXPECT_EQ(replaced.mz, (std::vector<double>{10.0}));
    EXPECT_EQ(replaced.intensity, (std::vector<float>{7.0f}));
    expected.mz = replaced.mz;
    expected.intensity = replaced.intensity;
    EXPECT_EQ(replaced, expected);

    SpectrumRecord with_extra = SpectrumRecord::with_extra_map(replaced, {{"tarnwick.b", "2"}});
    EXPECT_EQ(with_extra.extra, (ExtraMap{{"tarnwick.b", "2"}}));
    expected.extra = with_extra.extra;
    EXPECT_EQ(with_extra, expected);
}

TEST(ExtraMap, OrderedByteWise) {
    const ExtraMap map = {{"tarnwick.\xc3\xa9", "1"}, {"tarnwick.z", "2"}, {"tarnwick.Z", "3"},
                          {"tarnwick.a", "4"}};
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"tarnwick.Z", "tarnwick.a", "tarnwick.z",
                                              "tarnwick.\xc3\xa9"}));
}

TEST(RunMetadataOps, CreateSetsSixFieldsAndLeavesTheRestEmpty) {
    const CvTerm format{"MS:1001509", "Agilent MassHunter format"};
    const CvTerm native{"MS:1001508", "Agilent MassHunter nativeID format"};
    const CvTerm instrument{"MS:1000490", "Agilent instrument model"};
    RunMetadata m = RunMetadata::create("magenta.D", format, native, instrument, "tarnwick", "1.0.0");
    EXPECT_EQ(m.source_file_name, "magenta.D");
    EXPECT_EQ(m.source_file_format, format);
    EXPECT_EQ(m.native_id_format, native);
    EXPECT_EQ(m.instrument, instrument);
    EXPECT_EQ(m.software_name, "tarnwick");
    EXPECT_EQ(m.software_version, "1.0.0");
    EXPECT_FALSE(m.instrument_serial_number.has_value());
    EXPECT_FALSE(m.acquisition_software_name.has_value());
    EXPECT_FALSE(m.acquisition_software_version.has_value());
    EXPECT_FALSE(m.start_timestamp.has_value());
    EXPECT_FALSE(m.mobility_array_kind.has_value());
    EXPECT_TRUE(m.analyzers.empty());
    EXPECT_TRUE(m.extra.empty());

    RunMetadata expected = m;
    RunMetadata with_extra = RunMetadata::with_extra_map(m, {{"tarnwick.k", "v"}});
    expected.extra = {{"tarnwick.k", "v"}};
    EXPECT_EQ(with_extra, expected);
}

class TextPayload final : public VendorPayload {
public:
    explicit TextPayload(std::string text) : text_(std::move(text)) {}
    std::string display() const override { return text_; }

private:
    std::string text_;
};

TEST(CoreError, DisplayTexts) {
    EXPECT_EQ(Error::io(IoError{2, "No such file or directory"}).display(),
              "I/O error: No such file or directory");
    EXPECT_EQ(Error::vendor(std::make_shared<TextPayload>("bad block")).display(),
              "vendor parser error: bad block");
    EXPECT_EQ(Error::unsupported("no AcqData").display(),
              "unsupported or unrecognized format: no AcqData");
    EXPECT_EQ(Error::conformance("mz and intensity differ in length").display(),
              "conformance violation: mz and intensity differ in length");
}

TEST(CoreError, KindsAndPayloadAccess) {
    const Error io = Error::io(IoError{13, "Permission denied"});
    EXPECT_EQ(io.kind(), Error::Kind::Io);
    ASSERT_NE(io.io_error(), nullptr);
    EXPECT_EQ(io.io_error()->code, 13);
    EXPECT_EQ(io.vendor_payload(), nullptr);

    const Error vendor = Error::vendor(std::make_shared<TextPayload>("x"));
    EXPECT_EQ(vendor.kind(), Error::Kind::Vendor);
    EXPECT_EQ(vendor.io_error(), nullptr);
    ASSERT_NE(vendor.vendor_payload(), nullptr);
    EXPECT_EQ(vendor.vendor_payload()->display(), "x");

    EXPECT_EQ(Error::unsupported("u").kind(), Error::Kind::Unsupported);
    EXPECT_EQ(Error::conformance("c").kind(), Error::Kind::Conformance);
}

// Errors made on a producer thread are displayed on another; copies share the payload.
TEST(CoreError, VendorErrorCrossesThreads) {
    Error error = Error::vendor(std::make_shared<TextPayload>("scanId=7: profile block: x"));
    const Error copy = error;
    std::string shown;
    std::thread consumer([moved = std::move(error), &shown] { shown = moved.display(); });
    consumer.join();
    EXPECT_EQ(shown, "vendor parser error: scanId=7: profile block: x");
    EXPECT_EQ(copy.display(), shown);
}

}  // namespace
