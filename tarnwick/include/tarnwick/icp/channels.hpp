// ICP-MS folders (AcqData/MSScan_XSpecific.bin beside MSScan.bin): their spectra store a
// channel value per point on the X axis, not a mass. The folder describes the channels in two
// files, which this table joins per time segment:
//
//   MSTS_XAddition.xml (run folder)   per segment: the scan type, and per channel value the mass
//                                     the detector sees (ProductIonMZ) and, for MS/MS, the mass
//                                     the first quadrupole passes (PrecursorIonMZ)
//   AcqData/MSTS_XSpecific.xml        per segment: the channel values measured, with the element
//                                     and the accumulation (dwell) time of each
//
// Without MSTS_XAddition.xml, the channel values a folder stores may be the masses themselves
// (a 7700 stores 31, 153, 182 for P, Eu, W where an 8900 stores 1, 2, 3): when they are values
// MSTS_XSpecific.xml lists and each is the mass number of an isotope of the element it names
// (isotopes.hpp), each is its own mass.
//
// How a segment's scan type maps onto the spectra:
//   SingleQuad  MS level 1, single-quadrupole analyzer, no precursor
//   MS_MS       MS level 2, triple-quadrupole analyzer, the precursor mass when every channel of
//               the segment has the same one (each channel's own is in its trace)
//   other       the MS level and analyzer the scan records say
// Each point's m/z becomes its channel's mass; a channel without one keeps its value. Every
// spectrum is a centroid spectrum: a point is one mass's count over its dwell time, not a sample
// of a peak's shape that a peak picker could narrow down. The intensities stay counts; the extra
// "tarnwick.accumulation_times_s" names each point's dwell time (seconds, in the order of the
// points, comma-separated; "nan" for a channel without one), which the traces divide by to give
// counts per second, as the instrument's own export does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenbrook_core/enums.hpp"
#include "fenbrook_core/types.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/msts_xaddition.hpp"
#include "tarnwick/raw/msts_xspecific.hpp"

namespace tarnwick::icp {

enum class Acquisition : std::uint8_t { SingleQuad, MsMs, Other };

struct Channel {
    double value = 0.0;                   // the channel value the spectra store
    std::optional<double> mz;             // the mass the detector sees; none: the value stands
    std::optional<double> precursor_mz;   // the mass the first quadrupole passes (MS/MS)
    std::string element;                  // may be empty
    std::optional<double> accumulation_time_s = std::nullopt;  // the dwell time, seconds

    friend bool operator==(const Channel&, const Channel&) = default;
};

struct Segment {
    std::optional<std::int32_t> time_segment_id;  // none: the description of every segment
    std::string scan_type;                        // as written; empty without MSTS_XAddition.xml
    Acquisition acquisition = Acquisition::Other;
    std::vector<Channel> channels;                // by value, each value once
    // What every spectrum of the segment gets (SingleQuad and MS_MS only).
    std::uint32_t ms_level = 0;
    std::optional<fenbrook_core::Analyzer> analyzer;
    std::optional<double> precursor_mz;           // MS/MS: the precursor all channels share

    bool has_masses() const noexcept;
    // The channel whose value this is, if the segment lists it.
    const Channel* find(double value) const noexcept;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// How a channel is named in traces and summaries: its mass in isotope notation ("12C", "56Fe",
// "75"; MS/MS "32S to 48", precursor then product), or without a mass its channel value
// ("channel 3", "channel 3 (C)"). Plain ASCII without markup characters, as ids are typed.
std::string label(const Channel& channel, Acquisition acquisition);
// "time segment 2", or "the segment without TimeSegmentID".
std::string segment_name(std::optional<std::int32_t> time_segment_id);

// Where the channels' masses come from.
enum class MassSource : std::uint8_t { None, XAddition, ChannelValues };

// The key of a spectrum's accumulation times.
inline constexpr std::string_view kAccumulationTimesKey = "tarnwick.accumulation_times_s";

class Channels {
public:
    // Joins the two descriptions (either may be missing) by TimeSegmentID: segments in the order
    // of MSTS_XAddition.xml, then those only MSTS_XSpecific.xml has.
    static Channels build(const std::vector<raw::msts_xaddition::Segment>* additions,
                          const std::vector<raw::msts_xspecific::IonRecord>* ion_records);

    const std::vector<Segment>& segments() const noexcept { return segments_; }
    // The description of a scan's segment: the one with its id, else the one without an id,
    // else (for a scan without an id) the only one there is.
    const Segment* segment_of(std::optional<std::int32_t> time_segment_id) const noexcept;
    // Whether any channel has a mass.
    bool has_masses() const noexcept;
    // MSTS_XAddition.xml when it gave the table, ChannelValues after use_values_as_masses.
    MassSource mass_source() const noexcept { return mass_source_; }
    // Without MSTS_XAddition.xml, when the stored channel values are the ones MSTS_XSpecific.xml
    // lists: every channel becomes its value's mass.
    void use_values_as_masses();

    // The scan's MS level as its spectrum gets it.
    std::uint32_t ms_level(const raw::ScanRecord& record) const noexcept;
    // The run's analyzer: triple quadrupole when a segment ran MS/MS, single quadrupole when
    // the known ones all ran SingleQuad; none when no segment says.
    std::optional<fenbrook_core::Analyzer> analyzer() const noexcept;

    // The spectrum of a scan as the folder describes it (see the top of this file): masses for
    // the channel values (the reported base peak's too), ordered by m/z, the segment's MS level,
    // analyzer and precursor, centroid mode, the accumulation times in the extras.
    void apply(const raw::ScanRecord& record, fenbrook_core::SpectrumRecord& spectrum) const;
    // What apply gives a scan without reading its points: MS level, analyzer, precursor, the
    // reported base peak's mass.
    void apply_scan(const raw::ScanRecord& record, fenbrook_core::SpectrumRecord& spectrum) const;

private:
    // Per segment, the texts of its accumulation times, made once: each channel's, and the
    // extra's whole text for a spectrum of every channel in the order of m/z (most spectra).
    struct TimeTexts {
        std::vector<std::string> of_channel;  // by channel
        std::vector<std::size_t> by_mz;       // channel positions in the order of the points
        std::string all;
    };
    void make_time_texts();

    std::vector<Segment> segments_;
    std::vector<TimeTexts> time_texts_;  // by segment
    MassSource mass_source_ = MassSource::None;
};


// The channel values a scan's block stores (its X axis as read), or none when it cannot be read.
using StoredValues = std::function<std::optional<std::vector<double>>(std::size_t scan_index)>;

// Reads the ICP-MS descriptions of a folder, if it is one (AcqData/MSScan_XSpecific.bin
// exists), logging under the reader's target: one warning when MSTS_XAddition.xml is unusable,
// or missing while the stored values (of the first scan of each time segment, from
// stored_values) are not the isotope masses MSTS_XSpecific.xml names (the m/z values are then
// the channel values), and one for each segment with scans but no masses, for channels that
// MSTS_XSpecific.xml lists and MSTS_XAddition.xml does not, for a scan type it does not
// understand, and for an unusable MSTS_XSpecific.xml.
std::optional<Channels> load_channels(const std::filesystem::path& run, const std::filesystem::path& acq_dir,
                                      const raw::MSScan& msscan, std::string_view source_file_name,
                                      const StoredValues& stored_values);

}  // namespace tarnwick::icp
