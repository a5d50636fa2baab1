// Centroid spectra of a scan: the instrument's own centroids where it kept them, or the peak
// picker's over the profile.
//
// A centroid record is the scan's record (index, native id, MS level, polarity, retention time,
// scan window, precursor, and the extras naming both blocks) with
//   scan_mode   centroid
//   mz, intensity          the centroids
//   reported_total_ion_current, reported_base_peak_mz, reported_base_peak_intensity   absent
//   extra "tarnwick.centroid"   "vendor" (the instrument's centroid block) or "picked"
// so that its total ion current and base peak are computed from the centroids. The values the
// instrument recorded describe one of its blocks, and which one depends on the instrument
// (copper.D's describe the centroid block, magenta.D's the profile): kept, they would give
// magenta.D's picked spectra the profile's TIC, nine times the sum of their peaks. They stay in
// the scan index and on the profile spectrum.
#pragma once

#include <cstddef>
#include <string_view>

#include "fenbrook_core/types.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/peak_picker.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick {

class Reader;

enum class CentroidMethod {
    Vendor,  // the scan's centroid block; an error for a scan without one
    Picked,  // the picker over the profile; a scan stored as centroids only keeps them ("vendor")
    Auto,    // Vendor where the scan has a centroid block, else Picked
};

inline constexpr std::string_view kCentroidKey = "tarnwick.centroid";
inline constexpr std::string_view kVendorCentroids = "vendor";
inline constexpr std::string_view kPickedCentroids = "picked";

// Whether the scan carries the instrument's centroids.
inline bool has_centroid_block(const raw::ScanRecord& record) noexcept {
    return record.centroid_params.has_value();
}

// The scan's record with its peaks replaced by `peaks` as a centroid record of the given method
// ("vendor" or "picked").
fenbrook_core::SpectrumRecord centroid_record(fenbrook_core::SpectrumRecord scan, raw::Peaks peaks,
                                              std::string_view method);

// The picker over a profile record's arrays, as a centroid record. A record that is not a profile
// is returned as it is.
fenbrook_core::SpectrumRecord picked_record(fenbrook_core::SpectrumRecord profile,
                                            const PickerOptions& options = {});

// One scan as a centroid record. Vendor decodes the centroid block alone (the profile is not
// read); a scan without one is the error "scanId=N: centroid block: parse error: the scan has no
// centroid block", which is not counted as a decode failure. Decode failures are counted and
// logged as Reader::spectrum does.
Result<fenbrook_core::SpectrumRecord> centroid_spectrum(const Reader& reader, std::size_t index,
                                                        const raw::ScanRecord& record, CentroidMethod method,
                                                        const PickerOptions& options = {});

}  // namespace tarnwick
