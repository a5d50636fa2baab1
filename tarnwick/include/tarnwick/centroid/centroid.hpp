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
//
// Assembly is the reader's, in its two steps (Reader::scan_record for the metadata,
// Reader::decode_scan_block for the one block needed): the instrument's centroids decode the
// centroid block alone, the picker the profile alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fenbrook_core/enums.hpp"
#include "fenbrook_core/types.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/centroid/peak_picker.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick {

class Reader;
struct BlockFiles;

// Vendor: the scan's centroid block; an error for a scan without one.
// Picked: the picker over the profile; a scan stored as centroids only keeps them ("vendor").
// Auto:   Vendor where the scan has a centroid block, else Picked.
using CentroidMethod = fenbrook_core::Centroiding;

inline constexpr std::string_view kCentroidKey = "tarnwick.centroid";
inline constexpr std::string_view kVendorCentroids = "vendor";
inline constexpr std::string_view kPickedCentroids = "picked";

// Whether the scan carries the instrument's centroids.
inline bool has_centroid_block(const raw::ScanRecord& record) noexcept {
    return record.centroid_params.has_value();
}

// An ICP-MS folder's channel values are the instrument's own: one count per mass, nothing for a
// picker to narrow down. Under every method its spectra are kept as stored, as the instrument's
// centroids ("vendor"), and they count as scans with the instrument's centroids.
bool has_instrument_centroids(const Reader& reader, const raw::ScanRecord& record) noexcept;

// Where a scan's centroids come from under a method, from the scan index alone: the
// instrument's centroid block, or the picker over the profile (which, for a scan with no block at
// all, finds nothing). The "tarnwick.centroid" extra of the record says the same.
enum class CentroidSource : std::uint8_t { Instrument, Picker };
CentroidSource centroid_source(const raw::ScanRecord& record, CentroidMethod method) noexcept;
// The same for a scan of the reader's folder (an ICP-MS folder's scans are the instrument's).
CentroidSource centroid_source(const Reader& reader, const raw::ScanRecord& record, CentroidMethod method) noexcept;

// "scanId=N: centroid block: parse error: the scan has no centroid block": Vendor centroids of a
// scan without a centroid block. It is no decode failure: never counted nor logged.
Error no_centroid_block(std::uint32_t scan_id);

// Vendor centroids need a centroid block in every scan a pass visits: the error of the first scan
// (in the order given) without one, found in the scan index before any spectrum is read.
Result<void> check_centroid_blocks(const raw::MSScan& msscan, std::span<const std::size_t> positions);
Result<void> check_centroid_blocks(const raw::MSScan& msscan);
// The same over a reader's folder (an ICP-MS folder needs no centroid block).
Result<void> check_centroid_blocks(const Reader& reader, std::span<const std::size_t> positions);
Result<void> check_centroid_blocks(const Reader& reader);

// The scan's record with its peaks replaced by `peaks` as a centroid record of the given method
// ("vendor" or "picked").
fenbrook_core::SpectrumRecord centroid_record(fenbrook_core::SpectrumRecord scan, raw::Peaks peaks,
                                              std::string_view method);

// The picker over a profile record's arrays, as a centroid record. A record that is not a profile
// is returned as it is.
fenbrook_core::SpectrumRecord picked_record(fenbrook_core::SpectrumRecord profile,
                                            const PickerOptions& options = {});

// The scan at `index` as a centroid record, its block read from `files` (without them, the data
// file is opened for this one read), with a failure neither counted nor logged: Reader::report
// does that. Safe on several threads at once. Vendor on a scan without a centroid block is
// no_centroid_block's error.
Result<fenbrook_core::SpectrumRecord> assemble_centroids(const Reader& reader, std::size_t index,
                                                         const raw::ScanRecord& record, CentroidMethod method,
                                                         const BlockFiles* files,
                                                         const PickerOptions& options = {});

// One scan as a centroid record, decode failures counted and logged as Reader::spectrum does
// (no_centroid_block's error is neither).
Result<fenbrook_core::SpectrumRecord> centroid_spectrum(const Reader& reader, std::size_t index,
                                                        const raw::ScanRecord& record, CentroidMethod method,
                                                        const PickerOptions& options = {});

}  // namespace tarnwick
