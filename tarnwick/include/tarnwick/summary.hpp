// What a person wants to know about a folder first, taken from the scan index and the decisions
// the reader made when it opened the folder. No spectrum is read, so a summary costs the same for
// a run of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenbrook_core/enums.hpp"
#include "fenbrook_core/types.hpp"
#include "tarnwick/icp/channels.hpp"
#include "tarnwick/raw/metadata.hpp"

namespace tarnwick {

class Reader;

struct RunSummary {
    std::string source_file_name;
    std::size_t scan_count = 0;
    // Smallest and largest retention time in seconds; absent without scans.
    std::optional<std::pair<double, double>> retention_time_range_sec;
    std::map<std::uint32_t, std::size_t> ms_levels;  // MS level -> scans, as the spectra have them
    // The scan modes of the spectra, from the scan index (Reader::profile_spectrum): a profile
    // block that declares points makes a profile spectrum; an empty one beside a centroid block,
    // a centroid block alone, or an ICP-MS folder's channel values make centroid spectra.
    std::size_t profile_scans = 0;
    std::size_t centroid_scans = 0;
    // Scans that keep the instrument's own centroids (a centroid block, or an ICP-MS folder's
    // channel values), whatever they are read as.
    std::size_t instrument_centroid_scans = 0;
    std::size_t positive_scans = 0;
    std::size_t negative_scans = 0;
    std::map<std::int32_t, std::size_t> unknown_polarities;  // recorded value -> scans
    fenbrook_core::CvTerm instrument;
    fenbrook_core::Analyzer analyzer = fenbrook_core::Analyzer::Tofms;
    std::optional<raw::metadata::DeviceInfo> device;
    std::optional<std::string> acquired_time;
    // Whether the spectra record flight times, which need a mass calibration per scan (by the
    // spectrum formats, as the reader decides); then where each scan's calibration came from.
    bool needs_calibration = false;
    std::size_t calibrated_by_own_record = 0;   // MSMassCal.bin
    std::size_t calibrated_by_default = 0;      // DefaultMassCal.xml
    std::size_t without_calibration = 0;
    // ICP-MS folders: the channels of each time segment (their masses, or none), and where the
    // masses come from.
    std::optional<std::vector<icp::Segment>> icp_segments;
    icp::MassSource icp_mass_source = icp::MassSource::None;
};

RunSummary summarize(const Reader& reader);

// The files that the reader reads and that exist, in a fixed order: the scan index, the two
// spectrum data files, the calibrations and the descriptions of AcqData, then for ICP-MS folders
// the channel descriptions (MSTS_XSpecific.xml, and MSTS_XAddition.xml beside AcqData).
std::vector<std::filesystem::path> acquisition_files(const Reader& reader);

}  // namespace tarnwick
