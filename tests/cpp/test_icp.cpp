// ICP-MS folders: the channel table that joins the two descriptions (MSTS_XAddition.xml,
// MSTS_XSpecific.xml), and the reader on generated folders: masses per time segment, the MS
// level each scan type means, one trace per channel, and the fallback to channel values (with
// its warnings) when the masses are missing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/icp/channels.hpp"
#include "tarnwick/icp/isotopes.hpp"
#include "tarnwick/icp/traces.hpp"
#include "tarnwick/raw/msts_xaddition.hpp"
#include "tarnwick/raw/msts_xspecific.hpp"
#include "tarnwick/raw/read_bytes.hpp"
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

// ---- folders without MSScan.xsd, accumulation times -------------------------------------------

namespace {

// Three channels written as the instruments write folders without a schema: a 7700 stores the
// isotope masses (no MSTS_XAddition.xml), an 8900 the channel numbers and the masses beside.
IcpFolder schemaless(std::vector<double> stored, std::vector<IcpMass> masses, std::vector<IcpName> names,
                     std::string scan_type = "SingleQuad", std::uint32_t ms_level = 1) {
    IcpFolder folder;
    folder.write_schemas = false;
    folder.segments = {{1, std::move(scan_type), std::move(masses), std::move(names)}};
    folder.write_xaddition = !folder.segments[0].masses.empty();
    for (int i = 0; i < 3; ++i) {
        std::vector<double> counts = {52.0 + i, 0.0, 2.0 * i};
        counts.resize(stored.size(), 1.0);
        folder.scans.push_back(IcpScan{1, 0.0085 * (i + 1), ms_level, stored, counts});
    }
    return folder;
}

}  // namespace

TEST(IcpReader, FoldersWithoutASchemaAreReadByTheIcpMsRecord) {
    const std::vector<IcpName> p_eu_w_masses = {{31, "P", 0.16}, {153, "Eu", 0.16}, {182, "W", 0.17}};
    const std::vector<IcpName> p_eu_w_numbers = {{1, "P", 0.16}, {2, "Eu", 0.16}, {3, "W", 0.17}};
    const std::vector<IcpMass> p_eu_w = {{1, 31, 31}, {2, 153, 153}, {3, 182, 182}};
    struct Case {
        const char* label;
        IcpFolder folder;
        Logs logs;
        std::vector<std::string> ids;
        icp::MassSource source;
    };
    const std::string kFallback = "run.d: MSTS_XAddition.xml not found; m/z values are the channel values as stored, "
                                  "not isotope masses";
    const std::vector<Case> cases = {
        {"the 7700: the stored values are the masses", schemaless({31, 153, 182}, {}, p_eu_w_masses), {},
         {"TIC", "BPC", "SIC 31P", "SIC 153Eu", "SIC 182W"}, icp::MassSource::ChannelValues},
        {"the 8900: channel numbers and MSTS_XAddition.xml", schemaless({1, 2, 3}, p_eu_w, p_eu_w_numbers), {},
         {"TIC", "BPC", "SIC 31P", "SIC 153Eu", "SIC 182W"}, icp::MassSource::XAddition},
        {"channel numbers without MSTS_XAddition.xml", schemaless({1, 2, 3}, {}, p_eu_w_numbers), {warn(kFallback)},
         {"TIC", "BPC", "SIC channel 1 (P)", "SIC channel 2 (Eu)", "SIC channel 3 (W)"}, icp::MassSource::None},
        {"stored values that MSTS_XSpecific.xml does not list", schemaless({31, 153, 184}, {}, p_eu_w_masses),
         {warn(kFallback)}, {"TIC", "BPC", "SIC channel 31 (P)", "SIC channel 153 (Eu)", "SIC channel 184"},
         icp::MassSource::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path run = dir.path() / "run.d";
        write_icp_folder(run, c.folder);
        ASSERT_FALSE(fs::exists(run / "AcqData" / "MSScan.xsd"));
        Opened o = open(run);
        EXPECT_EQ(o.logs, c.logs);
        EXPECT_EQ(o.reader.msscan().layout, raw::LayoutSource::IcpMs);
        EXPECT_EQ(o.reader.msscan().stride, 136u);
        ASSERT_TRUE(o.reader.icp_channels());
        EXPECT_EQ(o.reader.icp_channels()->mass_source(), c.source);
        const auto s = spectra(o.reader);
        ASSERT_EQ(s.size(), 3u);
        const bool masses = c.source != icp::MassSource::None;
        EXPECT_EQ(s[0].mz, (masses ? std::vector<double>{31, 153, 182} : c.folder.scans[0].channels));
        EXPECT_EQ(s[1].intensity, (std::vector<float>{53, 0, 2}));  // counts, as stored
        EXPECT_EQ(s[1].ms_level, 1u);
        EXPECT_EQ(s[1].reported_total_ion_current, 55.0);
        std::vector<std::string> ids;
        const auto traces = chromatograms(o.reader);
        for (const auto& t : traces) ids.push_back(t.id);
        EXPECT_EQ(ids, c.ids);
    }
}

// Each point's accumulation time is in the spectrum's extras, in the order of its points, as the
// instrument means it (W's 0.17 s, written "0.170000001788139"; Eu's, a double, as it reads); the
// channel traces divide each count by it, as the vendor's export does, unless a point of the
// trace has none.
TEST(IcpReader, TracesAreCountsPerSecondAndSpectraNameTheirAccumulationTimes) {
    IcpFolder folder = schemaless({1, 2, 3}, {{1, 182, 182}, {2, 153, 153}, {3, 31, 31}},
                                  {{1, "W", 0.17}, {2, "Eu", std::nullopt, "0.123456789"}, {3, "P"}});
    folder.scans.push_back(IcpScan{1, 0.04, 1, {1, 2, 4}, {10, 20, 30}});  // channel 4: neither file lists it
    TempDir dir;
    write_icp_folder(dir.path(), folder);
    ASSERT_NE(raw::read_text_file(dir.path() / "AcqData" / "MSTS_XSpecific.xml").value().find(">0.170000001788139<"),
              std::string::npos);
    Opened o = open(dir.path());
    const auto s = spectra(o.reader);
    // Masses reorder the points (31, 153, 182): the times follow them; P has none.
    EXPECT_EQ(s[0].mz, (std::vector<double>{31, 153, 182}));
    EXPECT_EQ(s[0].extra.at("tarnwick.accumulation_times_s"), "nan,0.123456789,0.17");
    EXPECT_EQ(s[3].extra.at("tarnwick.accumulation_times_s"), "nan,0.123456789,0.17");
    const auto c = chromatograms(o.reader);
    ASSERT_EQ(c.size(), 6u);
    const fenbrook_core::CvTerm cps{"MS:1000814", "counts per second"};
    EXPECT_EQ(c[2].id, "SIC 182W");
    EXPECT_EQ(c[2].intensity_unit, cps);
    EXPECT_EQ(c[2].intensity, (std::vector<float>{static_cast<float>(52.0 / 0.17), static_cast<float>(53.0 / 0.17),
                                                   static_cast<float>(54.0 / 0.17), static_cast<float>(10.0 / 0.17)}));
    EXPECT_EQ(c[3].id, "SIC 153Eu");
    EXPECT_EQ(c[3].intensity_unit, cps);
    EXPECT_EQ(c[3].intensity[3], static_cast<float>(20.0 / 0.123456789));
    // No time, no rate: P's trace and the unlisted channel's keep their counts.
    EXPECT_EQ(c[4].id, "SIC 31P");
    EXPECT_EQ(c[4].intensity_unit, std::nullopt);
    EXPECT_EQ(c[4].intensity, (std::vector<float>{0, 2, 4}));
    EXPECT_EQ(c[5].id, "SIC channel 4");
    EXPECT_EQ(c[5].intensity, (std::vector<float>{30}));
    EXPECT_EQ(c[0].intensity_unit, std::nullopt);
}

TEST(IcpReader, AChannelOfOneNameWithTwoTimesDividesEachPointByItsOwn) {
    IcpFolder folder;
    folder.segments = {{1, "SingleQuad", {{1, 13}}, {{1, "C", 0.5}}}, {2, "SingleQuad", {{1, 13}}, {{1, "C", 0.25}}}};
    folder.scans = {{1, 0.1, 2, {1}, {1}}, {2, 0.2, 2, {1}, {1}}, {1, 0.3, 2, {1}, {2}}};
    TempDir dir;
    write_icp_folder(dir.path(), folder);
    const auto c = chromatograms(open(dir.path()).reader);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2].id, "SIC 13C");
    EXPECT_EQ(c[2].intensity, (std::vector<float>{2, 4, 4}));
}

// The MS/MS mode of a triple-quadrupole ICP-MS, with and without MSScan.xsd.
TEST(IcpReader, MsMsRunsAreMs2WithTheirPrecursorWithAndWithoutASchema) {
    for (const bool schemas : {true, false}) {
        SCOPED_TRACE(schemas ? "with MSScan.xsd" : "without");
        IcpFolder folder = schemaless({1, 2}, {{1, 47, 31}, {2, 48, 32}}, {{1, "P", 0.1}, {2, "S", 0.1}}, "MS_MS", 2);
        folder.segments.push_back({2, "MS_MS", {{1, 91, 75}}, {{1, "As", 0.3}}});
        folder.scans.push_back(IcpScan{2, 0.05, 2, {1}, {9}});
        folder.write_schemas = schemas;
        TempDir dir;
        write_icp_folder(dir.path(), folder);
        Opened o = open(dir.path());
        EXPECT_EQ(o.logs, Logs{});
        EXPECT_EQ(o.reader.msscan().layout, schemas ? raw::LayoutSource::Schema : raw::LayoutSource::IcpMs);
        EXPECT_EQ(o.reader.analyzer(), Analyzer::Tqms);
        const auto s = spectra(o.reader);
        ASSERT_EQ(s.size(), 4u);
        EXPECT_EQ(s[0].ms_level, 2u);
        EXPECT_EQ(s[0].mz, (std::vector<double>{47, 48}));
        ASSERT_TRUE(s[0].precursor);
        EXPECT_EQ(s[0].precursor->target_mz, std::nullopt);  // two precursors, none for the spectrum
        ASSERT_TRUE(s[3].precursor);
        EXPECT_EQ(s[3].precursor->target_mz, 75.0);
        const auto c = chromatograms(o.reader);
        ASSERT_EQ(c.size(), 3u);  // MS2 only: no TIC or BPC
        EXPECT_EQ(c[0].id, "SIC 31P to 47");
        EXPECT_EQ((std::pair{c[2].precursor_mz, c[2].product_mz}), (std::pair{std::optional(75.0), std::optional(91.0)}));
        EXPECT_EQ(c[2].intensity, (std::vector<float>{30}));
    }
}

// Recognising the ICP-MS record takes MSScan_XSpecific.bin and a header that fits it; anything
// else goes to the fixed layouts as before.
TEST(IcpReader, WithoutTheRecordsTheFixedLayoutsHaveTheLastWord) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> damage;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no MSScan_XSpecific.bin", [](const fs::path& acq) { fs::remove(acq / "MSScan_XSpecific.bin"); },
         "parse error: Cannot determine record stride for payload len 408"},
        {"two blocks a record in the header",
         [](const fs::path& acq) {
             Bytes b = raw::read_file(acq / "MSScan.bin").value();
             poke<std::uint32_t>(b, 76, 2);
             write_file(acq / "MSScan.bin", b);
         },
         "parse error: Cannot determine record stride for payload len 408"},
        {"no format table",
         [](const fs::path& acq) {
             Bytes b = raw::read_file(acq / "MSScan.bin").value();
             poke<std::uint32_t>(b, 80, 0);
             write_file(acq / "MSScan.bin", b);
         },
         "parse error: Cannot determine record stride for payload len 408"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_icp_folder(dir.path(), schemaless({31, 153, 182}, {}, {{31, "P"}, {153, "Eu"}, {182, "W"}}));
        c.damage(dir.path() / "AcqData");
        auto reader = Reader::open(dir.path());
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().display(), c.error);
    }
    // A record cut short at the end is left out, as where a schema describes the records.
    TempDir dir;
    write_icp_folder(dir.path(), schemaless({31, 153, 182}, {}, {{31, "P"}, {153, "Eu"}, {182, "W"}}));
    const fs::path msscan = dir.path() / "AcqData" / "MSScan.bin";
    Bytes b = raw::read_file(msscan).value();
    b.resize(b.size() - 20);
    write_file(msscan, b);
    Opened o = open(dir.path());
    EXPECT_EQ(o.logs, (Logs{warn(dir.path().filename().string() +
                                 ": MSScan.bin ends in 116 bytes of a partial 136-byte record; they are ignored"),
                            warn(dir.path().filename().string() + ": MSScan.bin holds 2 records but MSTS.xml counts 3 scans")}));
    EXPECT_EQ(o.reader.msscan().records.size(), 2u);
}

TEST(IcpChannels, KnowTheIsotopesAnIcpMsMeasures) {
    EXPECT_TRUE(icp::is_isotope_mass("P", 31));
    EXPECT_TRUE(icp::is_isotope_mass("Eu", 153));
    EXPECT_TRUE(icp::is_isotope_mass("W", 182));
    EXPECT_TRUE(icp::is_isotope_mass("Sn", 124));
    EXPECT_TRUE(icp::is_isotope_mass("U", 238));
    EXPECT_TRUE(icp::is_isotope_mass("Pu", 239));
    EXPECT_FALSE(icp::is_isotope_mass("P", 1));
    EXPECT_FALSE(icp::is_isotope_mass("C", 14));
    EXPECT_FALSE(icp::is_isotope_mass("W", 182.5));
    EXPECT_FALSE(icp::is_isotope_mass("w", 182));
    EXPECT_FALSE(icp::is_isotope_mass("", 12));
    EXPECT_FALSE(icp::is_isotope_mass("Fe", NAN));
}
