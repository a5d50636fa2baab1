/*
 * Turns a scan into a centroid-mode SpectrumRecord, taking the peaks from the instrument's stored
 * centroid block or picking them from the profile. centroid_source makes that choice from the
 * method and the blocks the record has, assemble_centroids decodes the chosen block, and
 * centroid_record swaps the peaks in and tags the result with their origin. A reader with
 * icp_channels bypasses the choice: its assembled values count as instrument centroids whatever
 * the method. check_centroid_blocks tests many scans for a missing block without decoding
 * anything.
 */
#include "tarnwick/centroid/centroid.hpp"

#include <string>
#include <utility>

#include "fenbrook_core/array_pool.hpp"
#include "tarnwick/reader.hpp"

namespace tarnwick {
namespace {

using fenbrook_core::ScanMode;
using fenbrook_core::SpectrumRecord;

}  // namespace

// Vendor answers Instrument even when the record has no centroid block, so the caller has to test
// for the block before decoding. Picked falls back to the block when no profile is stored, and a
// record with neither gets Picker, which assemble_centroids turns into an empty peak list.
CentroidSource centroid_source(const raw::ScanRecord& record, CentroidMethod method) noexcept {
    switch (method) {
        case CentroidMethod::Vendor: return CentroidSource::Instrument;
        case CentroidMethod::Auto: break;
        case CentroidMethod::Picked:
            // Stored as centroids only: nothing to pick, the instrument's own are kept.
            if (stores_profile(record)) return CentroidSource::Picker;
            break;
    }
    return has_centroid_block(record) ? CentroidSource::Instrument : CentroidSource::Picker;
}

bool has_instrument_centroids(const Reader& reader, const raw::ScanRecord& record) noexcept {
    return reader.icp_channels().has_value() || has_centroid_block(record);
}

CentroidSource centroid_source(const Reader& reader, const raw::ScanRecord& record, CentroidMethod method) noexcept {
    return reader.icp_channels() ? CentroidSource::Instrument : centroid_source(record, method);
}

Error no_centroid_block(std::uint32_t scan_id) {
    return Error::scan(scan_id, block_name(BlockKind::Centroid), Error::parse("the scan has no centroid block"));
}

// Positions index msscan.records unchecked, so each must be below its size. The first record
// without a block ends the loop and is the one the error names; an empty list passes.
Result<void> check_centroid_blocks(const raw::MSScan& msscan, std::span<const std::size_t> positions) {
    for (const std::size_t i : positions)
        if (!has_centroid_block(msscan.records[i])) return std::unexpected(no_centroid_block(msscan.records[i].scan_id));
    return {};
}

Result<void> check_centroid_blocks(const raw::MSScan& msscan) {
    for (const raw::ScanRecord& record : msscan.records)
        if (!has_centroid_block(record)) return std::unexpected(no_centroid_block(record.scan_id));
    return {};
}

Result<void> check_centroid_blocks(const Reader& reader, std::span<const std::size_t> positions) {
    if (reader.icp_channels()) return {};
    return check_centroid_blocks(reader.msscan(), positions);
}

Result<void> check_centroid_blocks(const Reader& reader) {
    if (reader.icp_channels()) return {};
    return check_centroid_blocks(reader.msscan());
}

// The scan's old arrays are handed to the pool, so peaks must own its data rather than share the
// scan's. Clearing the reported current and base peak keeps the input's figures from being carried
// over to a different set of peaks.
SpectrumRecord centroid_record(SpectrumRecord scan, raw::Peaks peaks, std::string_view method) {
    scan.scan_mode = ScanMode::Centroid;
    scan.reported_total_ion_current.reset();
    scan.reported_base_peak_mz.reset();
    scan.reported_base_peak_intensity.reset();
    scan.inv_mobility_per_peak.reset();  // one value a profile point, not a peak
    scan.extra.insert_or_assign(std::string(kCentroidKey), std::string(method));
    // The profile's arrays serve the next scan of the pass, if the thread has a pool.
    if (auto* pool = fenbrook_core::ArrayPool::current()) pool->give(scan);
    return SpectrumRecord::with_peaks(std::move(scan), std::move(peaks.mz), std::move(peaks.intensity));
}

SpectrumRecord picked_record(SpectrumRecord profile, const PickerOptions& options) {
    if (profile.scan_mode != ScanMode::Profile) return profile;
    raw::Peaks peaks = pick_peaks(profile.mz, profile.intensity, options);
    return centroid_record(std::move(profile), std::move(peaks), kPickedCentroids);
}

Result<SpectrumRecord> assemble_centroids(const Reader& reader, std::size_t index, const raw::ScanRecord& record,
                                          CentroidMethod method, const BlockFiles* files,
                                          const PickerOptions& options) {
    if (reader.icp_channels()) {
        auto stored = reader.assemble(index, files);
        if (!stored) return std::unexpected(std::move(stored.error()));
        raw::Peaks values{std::move(stored->mz), std::move(stored->intensity)};
        return centroid_record(std::move(*stored), std::move(values), kVendorCentroids);
    }
    if (centroid_source(record, method) == CentroidSource::Instrument) {
        // Can fail only for Vendor; the other methods choose Instrument only when the block
        // exists.
        if (!has_centroid_block(record)) return std::unexpected(no_centroid_block(record.scan_id));
        auto centroids = reader.decode_scan_block(BlockKind::Centroid, index, record, files);
        if (!centroids) return std::unexpected(std::move(centroids.error()));
        return centroid_record(reader.scan_record(index, record, reader.analyzer()), std::move(*centroids),
                               kVendorCentroids);
    }
    // Without profile_params nothing is decoded and the scan still succeeds, with zero peaks
    // tagged as picked.
    raw::Peaks peaks;
    if (record.profile_params) {
        auto profile = reader.decode_scan_block(BlockKind::Profile, index, record, files);
        if (!profile) return std::unexpected(std::move(profile.error()));
        peaks = pick_peaks(profile->mz, profile->intensity, options);
    }
    return centroid_record(reader.scan_record(index, record, reader.analyzer()), std::move(peaks), kPickedCentroids);
}

Result<SpectrumRecord> centroid_spectrum(const Reader& reader, std::size_t index, const raw::ScanRecord& record,
                                         CentroidMethod method, const PickerOptions& options) {
    auto assembled = assemble_centroids(reader, index, record, method, nullptr, options);
    // A Vendor request on a scan without instrument centroids returns its error directly; every
    // other outcome, success included, goes through reader.report.
    if (!assembled && method == CentroidMethod::Vendor && !has_instrument_centroids(reader, record)) return assembled;
    return reader.report(std::move(assembled));
}

}  // namespace tarnwick
