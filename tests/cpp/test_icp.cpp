// ICP-MS folders: the channel table that joins the two descriptions (MSTS_XAddition.xml,
// MSTS_XSpecific.xml), and the reader on generated folders: masses per time segment, the MS
// level each scan type means, one trace per channel, and the fallback to channel values (with
// its warnings) when the masses are missing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/icp/channels.hpp"
#include "tarnwick/icp/traces.hpp"
#include "tarnwick/raw/msts_xaddition.hpp"
#include "tarnwick/raw/msts_xspecific.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/icp.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
namespace icp = tarnwick::icp;
using fenbrook_core::Analyzer;
using fenbrook_core::ChromatogramRecord;
using fenbrook_core::ScanMode;
using fenbrook_core::SpectrumRecord;
using tarnwick::Reader;
using tarnwick::log::Level;
using namespace tarnwick_fixture;

// ---- the channel table -------------------------------------------------------------------------

icp::Channels table(const std::vector<IcpSegment>& segments, bool with_addition = true) {
    const auto additions = raw::msts_xaddition::parse(msts_xaddition_xml(segments)).value();
    const auto records = raw::msts_xspecific::parse(msts_xspecific_xml(segments)).value();
    return icp::Channels::build(with_addition ? &additions : nullptr, &records);
}

SpectrumRecord stored(std::vector<double> channels, std::vector<float> counts, std::uint32_t ms_level = 2) {
    SpectrumRecord s;
    s.ms_level = ms_level;
    s.scan_mode = ScanMode::Profile;
    s.analyzer = Analyzer::Tqms;
    s.precursor.emplace();
    s.reported_base_peak_mz = channels.empty() ? 0.0 : channels.front();
    return SpectrumRecord::with_peaks(std::move(s), std::move(channels), std::move(counts));
}

raw::ScanRecord in_segment(std::optional<std::int32_t> id) {
    raw::ScanRecord r;
    r.ms_level = 2;
    r.time_segment_id = id;
    return r;
}

TEST(IcpChannels, NamesEachChannelByItsMassOrItsValue) {
    using icp::Acquisition;
    const struct {
        icp::Channel channel;
        Acquisition acquisition;
        std::string label;
    } cases[] = {
        {{1, 12.0, 12.0, "C"}, Acquisition::SingleQuad, "12C"},
        {{1, 12.0, 12.0, "C"}, Acquisition::Other, "12C"},
        {{4, 75.5, {}, ""}, Acquisition::SingleQuad, "75.5"},
        {{2, 48.0, 32.0, "S"}, Acquisition::MsMs, "32S to 48"},
        {{2, 48.0, {}, "S"}, Acquisition::MsMs, "48S"},
        {{3, {}, {}, "Fe"}, Acquisition::SingleQuad, "channel 3 (Fe)"},
        {{3.5, {}, {}, ""}, Acquisition::MsMs, "channel 3.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(icp::label(c.channel, c.acquisition), c.label);
}

TEST(IcpChannels, GiveEachSpectrumItsSegmentsMassesLevelAndPrecursor) {
    const icp::Channels channels = table({
        {1, "SingleQuad", {{1, 12, 12}, {2, 13, 13}}, {{1, "C"}, {2, "C"}}},
        // Masses out of channel order, one precursor for all: MS2 with that precursor.
        {2, "MS_MS", {{1, 56, 40}, {2, 48, 40}}, {{1, "Ca"}, {2, "Ti"}}},
        {3, "MS_MS", {{1, 48, 32}, {2, 47, 31}}, {}},  // precursors differ: none for the spectrum
        {4, "SomethingNew", {{1, 100}}, {}},
    });
    struct Case {
        const char* label;
        std::optional<std::int32_t> segment;
        std::vector<double> channels;
        std::vector<float> counts;
        std::vector<double> mz;
        std::vector<float> intensity;
        std::uint32_t ms_level;
        std::optional<Analyzer> analyzer;
        std::optional<double> precursor;  // target m/z of a precursor the spectrum has
        bool has_precursor;
    };
    const std::vector<Case> cases = {
        {"single quadrupole", 1, {1, 2}, {7, 3}, {12, 13}, {7, 3}, 1, Analyzer::Sqms, {}, false},
        {"a subset, a channel not listed keeps its value", 1, {2, 5}, {3, 4}, {5, 13}, {4, 3}, 1, Analyzer::Sqms, {}, false},
        {"MS/MS, masses reordered with their counts", 2, {1, 2}, {7, 3}, {48, 56}, {3, 7}, 2, Analyzer::Tqms, 40.0, true},
        {"MS/MS, several precursors", 3, {1, 2}, {7, 3}, {47, 48}, {3, 7}, 2, Analyzer::Tqms, {}, true},
        {"a scan type not understood keeps the record's level", 4, {1}, {9}, {100}, {9}, 2, Analyzer::Tqms, {}, true},
        {"a segment nobody describes: channel values, in order", 9, {2, 1}, {7, 3}, {1, 2}, {3, 7}, 2, Analyzer::Tqms, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SpectrumRecord s = stored(c.channels, c.counts);
        channels.apply(in_segment(c.segment), s);
        EXPECT_EQ(s.mz, c.mz);
        EXPECT_EQ(s.intensity, c.intensity);
        EXPECT_EQ(s.ms_level, c.ms_level);
        EXPECT_EQ(s.scan_mode, ScanMode::Centroid);
        EXPECT_EQ(s.analyzer, c.analyzer);
        EXPECT_EQ(s.precursor.has_value(), c.has_precursor);
        if (s.precursor) {
            EXPECT_EQ(s.precursor->target_mz, c.precursor);
        }
        // The reported base peak was the first stored channel.
        const icp::Segment* seg = channels.segment_of(c.segment);
        const icp::Channel* first = seg ? seg->find(c.channels.front()) : nullptr;
        EXPECT_EQ(s.reported_base_peak_mz, first && first->mz ? *first->mz : c.channels.front());
        EXPECT_EQ(channels.ms_level(in_segment(c.segment)), c.ms_level);
    }
    EXPECT_EQ(channels.analyzer(), Analyzer::Tqms);
    EXPECT_EQ(table({{1, "SingleQuad", {{1, 12}}, {}}}).analyzer(), Analyzer::Sqms);
    EXPECT_EQ(table({{1, "", {{1, 12}}, {}}}).analyzer(), std::nullopt);
}

TEST(IcpChannels, FindTheSegmentOfAScan) {
    const icp::Channels with_ids = table({{1, "SingleQuad", {{1, 12}}, {}}, {2, "SingleQuad", {{1, 13}}, {}}});
    EXPECT_EQ(with_ids.segment_of(2), &with_ids.segments()[1]);
    EXPECT_EQ(with_ids.segment_of(3), nullptr);
    EXPECT_EQ(with_ids.segment_of(std::nullopt), nullptr);
    // A description without an id stands for every segment; names pair with it.
    const icp::Channels general = table({{std::nullopt, "SingleQuad", {{1, 12}}, {}}, {5, "SingleQuad", {}, {{1, "C"}}}});
    ASSERT_EQ(general.segments().size(), 2u);
    EXPECT_EQ(general.segment_of(5), &general.segments()[1]);
    EXPECT_EQ(general.segment_of(7), &general.segments()[0]);
    // A lone segment serves scans whose records carry no segment.
    const icp::Channels lone = table({{4, "SingleQuad", {{1, 12}}, {}}});
    EXPECT_EQ(lone.segment_of(std::nullopt), &lone.segments()[0]);
    // One channel per value: its mass, and the first name MSTS_XSpecific.xml gives it.
    const icp::Channels repeated = table({{1, "SingleQuad", {{2, 13}, {1, 12}}, {{2, ""}, {2, "C"}, {7, "Fe"}, {2, "N"}}}});
    EXPECT_EQ(repeated.segments()[0].channels,
              (std::vector<icp::Channel>{{1, 12.0, {}, ""}, {2, 13.0, {}, "C"}, {7, {}, {}, "Fe"}}));
    // Names of a segment MSTS_XAddition.xml does not have make a segment of channel values.
    const icp::Channels names_only = table({{1, "SingleQuad", {{1, 12}}, {{1, "C"}}}}, false);
    ASSERT_EQ(names_only.segments().size(), 1u);
    EXPECT_FALSE(names_only.has_masses());
    EXPECT_EQ(names_only.segments()[0].channels, (std::vector<icp::Channel>{{1, {}, {}, "C"}}));
}

TEST(IcpChannels, ReorderingAllocatesNothingForSpectraInOrder) {
    // Masses that rise with the channel value leave the arrays where they are.
    const icp::Channels channels = table({{1, "SingleQuad", {{1, 12}, {2, 13}}, {}}});
    SpectrumRecord s = stored({1, 2}, {5, 6});
    const double* mz = s.mz.data();
    const float* intensity = s.intensity.data();
    channels.apply(in_segment(1), s);
    EXPECT_EQ(s.mz.data(), mz);
    EXPECT_EQ(s.intensity.data(), intensity);
    // A NaN channel value sorts last instead of breaking the order.
    const icp::Channels reversed = table({{1, "SingleQuad", {{1, 56}, {2, 12}}, {}}});
    SpectrumRecord odd = stored({NAN, 1, 2}, {1, 2, 3});
    reversed.apply(in_segment(1), odd);
    EXPECT_EQ(odd.mz[0], 12.0);
    EXPECT_EQ(odd.mz[1], 56.0);
    EXPECT_TRUE(std::isnan(odd.mz[2]));
    EXPECT_EQ(odd.intensity, (std::vector<float>{3, 2, 1}));
}

// ---- the reader on generated folders -----------------------------------------------------------

struct Opened {
    Reader reader;
    Logs logs;
};

Opened open(const fs::path& dir) {
    LogCapture capture(Level::Debug);
    auto reader = Reader::open(dir);
    EXPECT_TRUE(reader) << reader.error().display();
    return Opened{std::move(reader.value()), capture.take()};
}

std::vector<SpectrumRecord> spectra(const Reader& reader) {
    std::vector<SpectrumRecord> out;
    auto sequence = reader.iter_spectra();
    while (auto item = sequence->next()) out.push_back(std::move(item->value()));
    return out;
}

std::vector<ChromatogramRecord> chromatograms(const Reader& reader) {
    std::vector<ChromatogramRecord> out;
    auto sequence = reader.iter_chromatograms();
    while (auto item = sequence->next()) out.push_back(std::move(item->value()));
    return out;
}

// Two segments: carbon and iron on a single quadrupole, then sulfur and phosphorus shifted by
// oxygen in MS/MS; four scans each.
IcpFolder two_segments() {
    IcpFolder folder;
    folder.segments = {
        {1, "SingleQuad", {{1, 12, 12}, {2, 13, 13}, {3, 56, 56}}, {{1, "C"}, {2, "C"}, {3, "Fe"}}},
        {2, "MS_MS", {{1, 48, 32}, {2, 47, 31}}, {{1, "S"}, {2, "P"}}},
    };
    for (int i = 0; i < 8; ++i) {
        const bool first = i < 4;
        folder.scans.push_back(IcpScan{first ? 1 : 2, 0.01 * (i + 1), 2,
                                         first ? std::vector<double>{1, 2, 3} : std::vector<double>{1, 2},
                                         first ? std::vector<double>{100.0 + i, 10.0 + i, 5.5}
                                               : std::vector<double>{40.0 + i, 30.0 + i}});
    }
    return folder;
}

TEST(IcpReader, GivesEachSegmentItsMassesLevelsAndOneTracePerChannel) {
    TempDir dir;
    write_icp_folder(dir.path(), two_segments());
    Opened o = open(dir.path());
    EXPECT_EQ(o.logs, Logs{});
    EXPECT_EQ(o.reader.analyzer(), Analyzer::Tqms);
    const auto s = spectra(o.reader);
    ASSERT_EQ(s.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const bool first = i < 4;
        const float n = static_cast<float>(i);
        EXPECT_EQ(s[i].mz, (first ? std::vector<double>{12, 13, 56} : std::vector<double>{47, 48}));
        EXPECT_EQ(s[i].intensity, (first ? std::vector<float>{100 + n, 10 + n, 5.5f} : std::vector<float>{30 + n, 40 + n}));
        EXPECT_EQ(s[i].ms_level, first ? 1u : 2u);
        EXPECT_EQ(s[i].analyzer, first ? Analyzer::Sqms : Analyzer::Tqms);
        EXPECT_EQ(s[i].scan_mode, ScanMode::Centroid);
        EXPECT_EQ(s[i].precursor.has_value(), !first);
        EXPECT_EQ(s[i].reported_base_peak_mz, first ? 12.0 : 48.0);
    }

    const auto c = chromatograms(o.reader);
    std::vector<std::string> ids;
    for (const auto& r : c) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"TIC", "BPC", "SIC 12C", "SIC 13C", "SIC 56Fe", "SIC 32S to 48", "SIC 31P to 47"}));
    for (std::size_t k = 0; k < c.size(); ++k) EXPECT_EQ(c[k].index, k);
    EXPECT_EQ(c[0].time_sec.size(), 4u);  // the TIC and BPC of the MS1 scans, as before
    const fenbrook_core::CvTerm sic{"MS:1000627", "selected ion current chromatogram"};
    for (std::size_t k = 2; k < c.size(); ++k) {
        SCOPED_TRACE(c[k].id);
        EXPECT_EQ(c[k].chromatogram_type, sic);
        ASSERT_EQ(c[k].time_sec.size(), 4u);
        const std::size_t first_scan = k < 5 ? 0 : 4;
        for (std::size_t j = 0; j < 4; ++j)
            EXPECT_EQ(c[k].time_sec[j], static_cast<float>(s[first_scan + j].retention_time_sec));
    }
    EXPECT_EQ(c[2].intensity, (std::vector<float>{100, 101, 102, 103}));
    EXPECT_EQ(c[4].intensity, (std::vector<float>{5.5f, 5.5f, 5.5f, 5.5f}));
    EXPECT_EQ(c[6].intensity, (std::vector<float>{34, 35, 36, 37}));
    EXPECT_EQ((std::pair{c[2].precursor_mz, c[2].product_mz}), (std::pair{std::optional(12.0), std::optional<double>()}));
    EXPECT_EQ((std::pair{c[5].precursor_mz, c[5].product_mz}), (std::pair{std::optional(32.0), std::optional(48.0)}));
}

TEST(IcpReader, ChannelsOfOneNameShareATraceAcrossSegments) {
    IcpFolder folder;
    folder.segments = {{1, "SingleQuad", {{1, 12}, {2, 13}}, {{1, "C"}, {2, "C"}}},
                     {2, "SingleQuad", {{1, 13}}, {{1, "C"}}}};
    folder.scans = {{1, 0.1, 2, {1, 2}, {1, 2}}, {2, 0.2, 2, {1}, {3}}, {1, 0.3, 2, {1, 2}, {4, 5}}};
    TempDir dir;
    write_icp_folder(dir.path(), folder);
    Opened o = open(dir.path());
    const auto c = chromatograms(o.reader);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[3].id, "SIC 13C");
    EXPECT_EQ(c[3].intensity, (std::vector<float>{2, 3, 5}));
}

Logs fallback_logs(const std::string& why) {
    return {warn("run.d: " + why + "; m/z values are the channel values as stored, not isotope masses")};
}

TEST(IcpReader, WithoutUsableMassesKeepsTheChannelValuesWithOneWarning) {
    struct Case {
        const char* label;
        std::optional<std::string> text;  // none: no MSTS_XAddition.xml
        std::string why;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "MSTS_XAddition.xml not found"},
        {"not XML", "<ArrayOfMSTS_XAddition><MSTS_XAddition>",
         "parse error: MSTS_XAddition.xml: Start-end tags mismatch at offset 38"},
        {"a document type declaration",
         "<!DOCTYPE ArrayOfMSTS_XAddition [<!ENTITY x SYSTEM \"/etc/hostname\">]><ArrayOfMSTS_XAddition/>",
         "parse error: MSTS_XAddition.xml: Document type declaration not allowed at offset 0"},
        {"a mass that is no number",
         "<ArrayOfMSTS_XAddition><MSTS_XAddition TimeSegmentID=\"1\"><IndexedMasses><MSTS_XAddition_IndexedMasses>"
         "<Index>2</Index><ProductIonMZ>thirteen</ProductIonMZ></MSTS_XAddition_IndexedMasses></IndexedMasses>"
         "</MSTS_XAddition></ArrayOfMSTS_XAddition>",
         "parse error: MSTS_XAddition.xml: time segment 1, <MSTS_XAddition_IndexedMasses> 1: ProductIonMZ "
         "\"thirteen\" is not a positive number"},
        {"not UTF-8", std::string("<ArrayOfMSTS_XAddition>\xff</ArrayOfMSTS_XAddition>"),
         "MSTS_XAddition.xml: I/O error: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        IcpFolder folder;
        folder.segments = {{1, "SingleQuad", {{1, 12}, {2, 13}}, {{1, "C"}, {2, "C"}}}};
        folder.scans = {{1, 0.1, 2, {1, 2}, {10, 20}}, {1, 0.2, 2, {1, 2}, {11, 21}}};
        folder.write_xaddition = c.text.has_value();
        folder.xaddition_text = c.text;
        TempDir dir;
        const fs::path run = dir.path() / "run.d";
        write_icp_folder(run, folder);
        Opened o = open(run);
        EXPECT_EQ(o.logs, fallback_logs(c.why));
        const auto s = spectra(o.reader);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].mz, (std::vector<double>{1, 2}));
        // Nothing says how the scans ran: their recorded MS level stands.
        EXPECT_EQ(s[0].ms_level, 2u);
        EXPECT_EQ(s[0].scan_mode, ScanMode::Centroid);
        const auto traces = chromatograms(o.reader);
        ASSERT_EQ(traces.size(), 2u);  // no MS1 scans: no TIC or BPC
        EXPECT_EQ(traces[0].id, "SIC channel 1 (C)");
        EXPECT_EQ(traces[0].precursor_mz, 1.0);
        EXPECT_EQ(traces[1].intensity, (std::vector<float>{20, 21}));
    }
}

TEST(IcpReader, WarnsOfChannelsAndSegmentsWithoutMasses) {
    IcpFolder folder;
    folder.segments = {{1, "SingleQuad", {{1, 12}, {2, 13}}, {{1, "C"}, {2, "C"}, {3, "Fe"}, {4, ""}}},
                     {3, "Triple", {{1, 7}}, {}}};
    folder.scans = {{1, 0.1, 2, {1, 2, 3, 4}, {1, 2, 3, 4}}, {2, 0.2, 2, {1}, {5}}, {2, 0.3, 2, {1}, {6}},
                  {3, 0.4, 2, {1}, {7}}};
    TempDir dir;
    const fs::path run = dir.path() / "run.d";
    write_icp_folder(run, folder);
    Opened o = open(run);
    EXPECT_EQ(o.logs, (Logs{
        warn("run.d: MSTS_XAddition.xml gives no masses for time segment 2 (2 scans); their m/z values are the "
             "channel values as stored, not isotope masses"),
        warn("run.d: MSTS_XAddition.xml: time segment 3 has ScanType \"Triple\", which is not understood; its scans "
             "keep the MS level they record"),
        warn("run.d: MSTS_XAddition.xml gives no mass for channels 3, 4 of time segment 1; their m/z values are the "
             "channel values as stored, not isotope masses"),
    }));
    const auto s = spectra(o.reader);
    EXPECT_EQ(s[0].mz, (std::vector<double>{3, 4, 12, 13}));
    EXPECT_EQ(s[0].intensity, (std::vector<float>{3, 4, 1, 2}));
    EXPECT_EQ(s[1].mz, (std::vector<double>{1}));
    EXPECT_EQ(s[3].mz, (std::vector<double>{7}));
    EXPECT_EQ(s[3].ms_level, 2u);
    std::vector<std::string> ids;
    for (const auto& c : chromatograms(o.reader)) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"TIC", "BPC", "SIC 12C", "SIC 13C", "SIC channel 3 (Fe)", "SIC channel 4",
                                             "SIC 7", "SIC channel 1"}));
}

TEST(IcpReader, AChannelThatNeitherFileListsGetsATraceOfItsValue) {
    IcpFolder folder;
    folder.segments = {{1, "SingleQuad", {{1, 12}}, {{1, "C"}}}};
    folder.scans = {{1, 0.1, 2, {1, 9}, {1, 2}}, {1, 0.2, 2, {9}, {3}}};
    TempDir dir;
    write_icp_folder(dir.path(), folder);
    Opened o = open(dir.path());
    EXPECT_EQ(o.logs, Logs{});
    const auto c = chromatograms(o.reader);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[3].id, "SIC channel 9");
    EXPECT_EQ(c[3].intensity, (std::vector<float>{2, 3}));
    EXPECT_EQ(c[3].precursor_mz, 9.0);
}

TEST(IcpReader, ADamagedElementListLeavesTheMassesWithoutNames) {
    IcpFolder folder;
    folder.segments = {{1, "SingleQuad", {{1, 12}}, {}}};
    folder.scans = {{1, 0.1, 2, {1}, {1}}};
    folder.xspecific_text = "<IonRecords><IonRecord><Masses><Mass>x</Mass></Masses></IonRecord></IonRecords>";
    TempDir dir;
    const fs::path run = dir.path() / "run.d";
    write_icp_folder(run, folder);
    Opened o = open(run);
    EXPECT_EQ(o.logs, (Logs{warn("run.d: parse error: MSTS_XSpecific.xml: the segment without TimeSegmentID, "
                                 "<Masses> 1: Mass \"x\" is not a number; the channels have no element names")}));
    EXPECT_EQ(spectra(o.reader)[0].mz, (std::vector<double>{12}));
    EXPECT_EQ(chromatograms(o.reader).back().id, "SIC 12");
}

TEST(IcpReader, FoldersWithoutTheChannelFileAreNotIcpMs) {
    TempDir dir;
    write_icp_folder(dir.path(), two_segments());
    fs::remove(dir.path() / "AcqData" / "MSScan_XSpecific.bin");
    Opened o = open(dir.path());
    EXPECT_FALSE(o.reader.icp_channels());
    const auto s = spectra(o.reader);
    EXPECT_EQ(s[0].mz, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(s[0].scan_mode, ScanMode::Profile);
    EXPECT_EQ(chromatograms(o.reader).size(), 0u);  // MS2 scans only, as recorded
}

}  // namespace
