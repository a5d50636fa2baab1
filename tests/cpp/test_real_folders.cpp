// The real instrument folders in tests/data, each read through its own MSScan.xsd, checked
// against what the instruments recorded (TIC, base peak), with the exact log of each open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/spectrum_block.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/items.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using fenbrook_core::Analyzer;
using fenbrook_core::CvTerm;
using fenbrook_core::ScanMode;
using tarnwick::Reader;
using tarnwick::log::Level;
using namespace tarnwick_fixture;


const fs::path kData = TARNWICK_TEST_DATA;

Reader open_logged(const fs::path& folder, Logs& logs) {
    LogCapture capture(Level::Debug);
    auto reader = Reader::open(folder);
    logs = capture.take();
    EXPECT_TRUE(reader) << reader.error().display();
    return std::move(reader.value());
}

struct Sums {
    double sum = 0.0;
    double max = -1.0;
    double mz_at_max = 0.0;
};

template <class Mz, class Intensity>
Sums sums(const Mz& mz, const Intensity& intensity) {
    Sums s;
    for (std::size_t i = 0; i < intensity.size(); ++i) {
        s.sum += intensity[i];
        if (intensity[i] > s.max) {
            s.max = intensity[i];
            s.mz_at_max = mz[i];
        }
    }
    return s;
}

// The per-scan MassCalOffset records of magenta and cyan lie past the end of the MSMassCal.bin
// their publisher cut short; every scan keeps the default calibration.
Logs cut_mass_cal_logs(const std::string& folder, const std::vector<std::uint32_t>& offsets) {
    Logs logs;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::string text = folder + ": scan index " + std::to_string(i) +
                                 ": parse error: MSMassCal.bin has no whole record at offset " +
                                 std::to_string(offsets[i]) + " (the file holds 328 bytes); using DefaultMassCal.xml";
        logs.push_back(i == 0 ? warn(text) : debug(text));
    }
    logs.push_back(warn(folder + ": 3 scans fell back to DefaultMassCal.xml"));
    return logs;
}

TEST(RealFolders, MagentaGivesTheSameRecordsWithAndWithoutItsSchema) {
    TempDir dir;
    const fs::path copy = dir.path() / "magenta.D";
    fs::copy(kData / "magenta.D", copy, fs::copy_options::recursive);
    fs::remove(copy / "AcqData" / "MSScan.xsd");

    Logs with_logs, without_logs;
    const Reader with = open_logged(kData / "magenta.D", with_logs);
    const Reader without = open_logged(copy, without_logs);
    EXPECT_EQ(with_logs, cut_mass_cal_logs("magenta.D", {16620, 16704, 16788}));
    EXPECT_EQ(without_logs, (Logs{warn("magenta.D: MSMassCal.bin: parse error: MSMassCal.bin payload of 256 bytes is "
                                       "not a multiple of the 84-byte record; using DefaultMassCal.xml")}));

    EXPECT_EQ(with.msscan().layout, raw::LayoutSource::Schema);
    EXPECT_EQ(without.msscan().layout, raw::LayoutSource::Fixed);
    EXPECT_EQ(with.msscan().stride, without.msscan().stride);
    EXPECT_EQ(with.msscan().global_header_size, without.msscan().global_header_size);
    ASSERT_EQ(with.msscan().records.size(), 3u);
    ASSERT_EQ(without.msscan().records.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const raw::ScanRecord& a = with.msscan().records[i];
        const raw::ScanRecord& b = without.msscan().records[i];
        EXPECT_EQ(a.scan_id, b.scan_id);
        EXPECT_EQ(a.retention_time_min, b.retention_time_min);
        EXPECT_EQ(a.ms_level, b.ms_level);
        EXPECT_EQ(a.min_x, b.min_x);
        EXPECT_EQ(a.max_x, b.max_x);
        EXPECT_EQ(a.tic, b.tic);
        EXPECT_EQ(a.base_peak_mz, b.base_peak_mz);
        EXPECT_EQ(a.base_peak_intensity, b.base_peak_intensity);
        EXPECT_EQ(a.calibration_id, b.calibration_id);
        EXPECT_EQ(a.ion_polarity, b.ion_polarity);
        EXPECT_EQ(a.mrm_channel_id, b.mrm_channel_id);
        EXPECT_EQ(a.target_mz, b.target_mz);
        EXPECT_EQ(a.collision_energy, b.collision_energy);
        EXPECT_EQ(a.profile_params, b.profile_params);
        EXPECT_EQ(a.centroid_params, b.centroid_params);
        // Only the schema knows where each scan's calibration record is.
        EXPECT_EQ(a.mass_cal_offset, 72 + (197 + static_cast<std::int64_t>(i)) * 84);
        EXPECT_FALSE(b.mass_cal_offset);
    }
    EXPECT_EQ(with.calibrations(), without.calibrations());
    EXPECT_EQ(with.analyzer(), without.analyzer());
    EXPECT_EQ(with.instrument(), without.instrument());
    EXPECT_EQ(all_items(with), all_items(without));
}

TEST(RealFolders, CyanProfilesGiveBackTheRecordedTicAndBasePeak) {
    Logs logs;
    const Reader reader = open_logged(kData / "cyan.D", logs);
    EXPECT_EQ(logs, cut_mass_cal_logs("cyan.D", {28968, 29052, 29136}));
    EXPECT_EQ(reader.msscan().stride, 192u);
    EXPECT_EQ(reader.analyzer(), Analyzer::Tofms);
    const auto items = all_items(reader);
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(items[i].record) << items[i].error;
        const auto& s = *items[i].record;
        const raw::ScanRecord& r = reader.msscan().records[i];
        EXPECT_EQ(s.scan_mode, ScanMode::Profile);
        ASSERT_EQ(s.mz.size(), 105152u);
        const Sums got = sums(s.mz, s.intensity);
        EXPECT_EQ(got.sum, *r.tic);
        EXPECT_EQ(got.max, *r.base_peak_intensity);
        EXPECT_NEAR(got.mz_at_max, *r.base_peak_mz, 1e-4);
        EXPECT_EQ(reader.calibrations()[i]->source(), raw::CalibrationSource::DefaultMassCal);
    }
}

TEST(RealFolders, CopperDropsItsUnwrittenFourthScanAndItsCentroidsSumToTheTic) {
    Logs logs;
    const Reader reader = open_logged(kData / "copper.D", logs);
    EXPECT_EQ(logs, (Logs{warn("copper.D: the last scan record points past the end of its data files (an "
                               "interrupted acquisition); it is left out"),
                          info("copper.D: MSMassCal.bin not found; using DefaultMassCal.xml")}));
    EXPECT_EQ(reader.msscan().stride, 256u);
    ASSERT_EQ(reader.msscan().records.size(), 3u);
    const raw::SpectrumFormat* centroid_format = raw::find_format(reader.msscan().formats, 2);
    ASSERT_NE(centroid_format, nullptr);
    const auto items = all_items(reader);
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(items[i].record) << items[i].error;
        const auto& s = *items[i].record;
        const raw::ScanRecord& r = reader.msscan().records[i];
        // The spectrum is the LZF profile; the centroid block's parameters stay in the extras.
        EXPECT_EQ(s.scan_mode, ScanMode::Profile);
        EXPECT_EQ(s.mz.size(), 74963u);
        EXPECT_EQ(s.extra.at("tarnwick.profile.format_id"), "1");
        EXPECT_EQ(s.extra.at("tarnwick.profile.uncompressed_byte_count"), "299868");
        EXPECT_EQ(s.extra.at("tarnwick.centroid.format_id"), "2");
        EXPECT_EQ(s.extra.at("tarnwick.centroid.offset"), std::to_string(r.centroid_params->offset));
        // The recorded TIC and base peak are the centroid block's.
        const raw::SpectrumParams& p = *r.centroid_params;
        auto bytes = raw::read_bytes(reader.peak_path(), p.offset, p.byte_count);
        ASSERT_TRUE(bytes);
        auto peaks = raw::decode_format_block(*bytes, p, *centroid_format, &*reader.calibrations()[i]);
        ASSERT_TRUE(peaks) << peaks.error().display();
        const Sums got = sums(peaks->mz, peaks->intensity);
        EXPECT_NEAR(got.sum, *r.tic, 1e-6 * *r.tic);
        EXPECT_NEAR(got.max, *r.base_peak_intensity, 1e-6 * *r.base_peak_intensity);
        EXPECT_NEAR(got.mz_at_max, *r.base_peak_mz, 0.05);
    }
}

TEST(RealFolders, YellowIsAQuadrupoleGcMsWithSimAndFullScansOnAnMzAxis) {
    Logs logs;
    const Reader reader = open_logged(kData / "yellow.D", logs);
    EXPECT_EQ(logs, Logs{});
    EXPECT_EQ(reader.msscan().stride, 184u);
    EXPECT_TRUE(reader.calibrations().empty());
    EXPECT_EQ(reader.analyzer(), Analyzer::Sqms);
    EXPECT_EQ(reader.instrument(), (CvTerm{"MS:1003521", "5977 MSD"}));
    const auto items = all_items(reader);
    ASSERT_EQ(items.size(), 2616u);
    std::size_t sim = 0, full = 0;
    double worst = 0.0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_TRUE(items[i].record) << items[i].error;
        const auto& s = *items[i].record;
        const raw::ScanRecord& r = reader.msscan().records[i];
        ASSERT_EQ(s.scan_mode, ScanMode::Centroid);
        ASSERT_FALSE(r.calibration_id);
        worst = std::max(worst, std::fabs(sums(s.mz, s.intensity).sum - *r.tic));
        if (s.mz.size() == 2) {
            ++sim;
            EXPECT_EQ(s.mz[0], 130.99000549316406);  // stored m/z, uncalibrated
        } else {
            ++full;
            EXPECT_TRUE(s.mz.size() >= 55 && s.mz.size() <= 195) << s.mz.size();
            EXPECT_TRUE(std::is_sorted(s.mz.begin(), s.mz.end()));
            EXPECT_TRUE(s.mz.front() >= 100.0 && s.mz.back() < 300.0);
        }
    }
    EXPECT_EQ(sim, 1309u);
    EXPECT_EQ(full, 1307u);
    EXPECT_LE(worst, 1.5);
}

// The ICP-MS run stores channel values 1 and 2 (carbon 12 and 13 in MSTS_XAddition.xml) and four
// arrays per scan: channel values (f32), the reported counts, the pulse counts and the analog
// values (f64). The record's TIC is the sum of the reported counts.
TEST(RealFolders, SilverIsAnIcpMsRunOfCarbon12And13) {
    Logs logs;
    const Reader reader = open_logged(kData / "silver.D", logs);
    EXPECT_EQ(logs, Logs{});
    EXPECT_EQ(reader.msscan().stride, 136u);
    EXPECT_TRUE(reader.calibrations().empty());
    EXPECT_EQ(reader.analyzer(), Analyzer::Sqms);
    EXPECT_EQ(reader.instrument(), (CvTerm{"MS:1000490", "Agilent instrument model"}));
    const auto profile = raw::read_file(reader.profile_path()).value();
    const auto xspecific = raw::read_file(kData / "silver.D" / "AcqData" / "MSScan_XSpecific.bin").value();
    const auto items = all_items(reader);
    ASSERT_EQ(items.size(), 1861u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(items[i].record) << items[i].error;
        const auto& s = *items[i].record;
        const raw::ScanRecord& r = reader.msscan().records[i];
        ASSERT_EQ(r.ms_level, 2u);  // as recorded; the segment ran "SingleQuad"
        ASSERT_EQ(s.ms_level, 1u);
        ASSERT_EQ(s.analyzer, Analyzer::Sqms);
        ASSERT_EQ(s.scan_mode, ScanMode::Centroid);
        ASSERT_FALSE(s.precursor);
        ASSERT_EQ(s.mz, (std::vector<double>{12.0, 13.0}));
        const std::uint64_t at = r.profile_params->offset;
        double stored_sum = 0.0;
        for (std::size_t k = 0; k < 2; ++k) {
            const float channel = tarnwick::raw::load_le<float>(profile.data() + at + 4 * k);
            const double count = tarnwick::raw::load_le<double>(profile.data() + at + 8 + 8 * k);
            ASSERT_EQ(channel, static_cast<float>(k + 1));
            // MSScan_XSpecific.bin repeats the channel values: 12 bytes a point, from offset 72.
            ASSERT_EQ(tarnwick::raw::load_le<double>(xspecific.data() + 72 + 24 * i + 12 * k), channel);
            ASSERT_EQ(s.intensity[k], static_cast<float>(count));
            stored_sum += count;
        }
        ASSERT_EQ(stored_sum, *r.tic);
        // The recorded base peak is a channel value too, and gets its mass.
        ASSERT_EQ(*r.base_peak_mz, s.intensity[0] >= s.intensity[1] ? 1.0 : 2.0);
        ASSERT_EQ(s.reported_base_peak_mz, *r.base_peak_mz + 11.0);
        ASSERT_NEAR(sums(s.mz, s.intensity).sum, *r.tic, 1e-7 * std::fabs(*r.tic));  // 32-bit intensities
    }

    std::vector<fenbrook_core::ChromatogramRecord> traces;
    auto sequence = reader.iter_chromatograms();
    while (auto item = sequence->next()) traces.push_back(std::move(item->value()));
    ASSERT_EQ(traces.size(), 4u);
    EXPECT_EQ(traces[0].id, "TIC");
    EXPECT_EQ(traces[1].id, "BPC");
    // The traces are in counts per second: each count over its channel's accumulation time in
    // MSTS_XSpecific.xml ("0.200000002980232" for both: the float32 0.2 widened, so 0.2 s), as the
    // instrument's export gives them.
    const double seconds = 0.2;
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& trace = traces[2 + k];
        EXPECT_EQ(trace.id, k == 0 ? "SIC 12C" : "SIC 13C");
        EXPECT_EQ(trace.precursor_mz, 12.0 + static_cast<double>(k));
        EXPECT_EQ(trace.product_mz, std::nullopt);
        EXPECT_EQ(trace.time_sec, traces[0].time_sec);
        EXPECT_EQ(trace.intensity_unit, (CvTerm{"MS:1000814", "counts per second"}));
        ASSERT_EQ(trace.intensity.size(), 1861u);
        for (std::size_t i = 0; i < 1861; ++i)
            ASSERT_EQ(trace.intensity[i], static_cast<float>(items[i].record->intensity[k] / seconds)) << i;
        EXPECT_EQ(items[0].record->extra.at("tarnwick.accumulation_times_s"), "0.2,0.2");
    }
    EXPECT_EQ(traces[0].intensity_unit, std::nullopt);  // the TIC stays in counts
}

// The triple quadrupole stores its profiles as the header's format 2 says: an m/z axis header
// (x0 100, dx 0.1 as a float) and 5,121 f32 intensities. The instrument summed them in floats for
// its TIC; the base peak is their maximum. Every scan is a product-ion scan of 611.3 at 20 V.
TEST(RealFolders, MasshunterIsATripleQuadrupoleWithSampledProfiles) {
    Logs logs;
    const Reader reader = open_logged(kData / "masshunter.d", logs);
    EXPECT_EQ(logs, Logs{});
    EXPECT_EQ(reader.msscan().stride, 186u);
    EXPECT_TRUE(reader.calibrations().empty());
    EXPECT_EQ(reader.analyzer(), Analyzer::Tqms);
    EXPECT_EQ(reader.instrument(), (CvTerm{"MS:1003526", "6410A Triple Quadrupole LC/MS"}));
    const raw::SpectrumFormat* format = raw::find_format(reader.msscan().formats, 2);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->axes[0].w5, 3u);
    const auto profile = raw::read_file(reader.profile_path()).value();
    const auto items = all_items(reader);
    ASSERT_EQ(items.size(), 49u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(items[i].record) << items[i].error;
        const auto& s = *items[i].record;
        const raw::ScanRecord& r = reader.msscan().records[i];
        ASSERT_EQ(s.scan_mode, ScanMode::Profile);
        ASSERT_EQ(s.ms_level, 2u);
        ASSERT_EQ(s.mz.size(), 5121u);
        const double x0 = tarnwick::raw::load_le<double>(profile.data() + r.profile_params->offset);
        const double dx = tarnwick::raw::load_le<double>(profile.data() + r.profile_params->offset + 8);
        ASSERT_EQ(x0, 100.0);
        ASSERT_EQ(dx, static_cast<double>(0.1f));
        for (std::size_t k = 0; k < s.mz.size(); ++k) ASSERT_EQ(s.mz[k], static_cast<double>(k) * dx + x0);
        float total = 0.0f;
        for (float v : s.intensity) total += v;
        ASSERT_EQ(total, *r.tic);
        ASSERT_EQ(*std::max_element(s.intensity.begin(), s.intensity.end()), *r.base_peak_intensity);
        ASSERT_TRUE(s.precursor);
        ASSERT_EQ(s.precursor->target_mz, static_cast<double>(611.3f));
        ASSERT_EQ(s.precursor->collision_energy, 20.0);
    }
}

// The published black.D lacks its MSProfile.bin: every profile block fails as a missing file,
// while the instrument's centroids (the empty block of scan 0, then 6,000 a scan) and the
// chromatograms that go with them need no profile.
TEST(RealFolders, BlackGivesItsInstrumentsCentroidsWithoutItsProfiles) {
    Logs logs;
    const Reader reader = open_logged(kData / "black.D", logs);
    EXPECT_EQ(logs, Logs{});
    EXPECT_EQ(reader.msscan().stride, 274u);
    const auto items = all_items(reader);
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[0].error, "vendor parser error: scanId=2000: profile block: I/O error: No such file or directory");
    auto pass = reader.open_centroid_pass(tarnwick::CentroidMethod::Vendor);
    ASSERT_TRUE(pass);
    for (std::size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        auto s = (*pass)->report((*pass)->assemble(i));
        ASSERT_TRUE(s) << s.error().display();
        ASSERT_EQ(s->mz.size(), i == 0 ? 0u : 6000u);
        ASSERT_TRUE(std::is_sorted(s->mz.begin(), s->mz.end()));
        if (i == 0) continue;
        const raw::ScanRecord& r = reader.msscan().records[i];
        const float top = *std::max_element(s->intensity.begin(), s->intensity.end());
        ASSERT_NEAR(top, *r.base_peak_intensity, 0.004 * *r.base_peak_intensity);
    }
    auto chromatograms = reader.iter_chromatograms(tarnwick::CentroidMethod::Vendor, 2);
    std::vector<std::string> ids;
    while (auto item = chromatograms->next()) {
        ASSERT_TRUE(*item) << item->error().display();
        ids.push_back((*item)->id);
        EXPECT_EQ((*item)->time_sec.size(), 10u);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"TIC", "BPC"}));
}

}  // namespace
