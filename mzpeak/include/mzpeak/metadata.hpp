// The file-level metadata of a run's mzPeak archive, as the index file's "metadata" object: the
// format version, the version-pinned vocabularies, the file description (contents, and each
// acquisition file with its native-id and file-format terms and SHA-1), the instrument
// configuration (the mass spectrometer's, then each LC or GC module's), the software, the data
// processing, the sample (as sample_info.xml records it) and the run.
//
// Identifiers that the signal and metadata tables refer to are fixed here: the instrument
// configuration 0 of the mass spectrometer (the modules' are devices.hpp's), and the data
// processing ids below.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "mzpeak/devices.hpp"
#include "mzpeak/spectra.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/reader.hpp"

namespace mzpeak {

inline constexpr const char* kFormatVersion = "0.9.0";
// The conversion alone: the run's default, and the chromatograms'.
inline constexpr const char* kConversionProcessing = "tarnwick_conversion";
// The conversion, then zero-run stripping: the profile arrays' when they were stripped.
inline constexpr const char* kStrippedProcessing = "tarnwick_zero_run_stripping";
// Centroids: the instrument's (made before the conversion), the peak picker's (after it).
inline constexpr const char* kVendorProcessing = "instrument_centroids";
inline constexpr const char* kPickedProcessing = "tarnwick_peak_picking";

// The metadata object as JSON text, or the message of an acquisition file that cannot be read for
// its checksum ("cannot read <path>: <reason>").
std::expected<std::string, std::string> file_metadata(const tarnwick::Reader& reader, const std::string& run_name,
                                                      std::optional<tarnwick::CentroidMethod> centroid,
                                                      const SpectrumOptions& options, const DeviceData& devices);

}  // namespace mzpeak
