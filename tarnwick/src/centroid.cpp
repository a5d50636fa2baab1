#include "tarnwick/centroid.hpp"

#include <string>
#include <utility>

#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick {
namespace {

using fenbrook_core::ScanMode;
using fenbrook_core::SpectrumRecord;

// The profile block's keys as Reader::spectrum writes them, for a record it built without them.
void add_profile_keys(fenbrook_core::ExtraMap& extra, const raw::SpectrumParams& p) {
    const std::string prefix = cat("tarnwick.", block_name(BlockKind::Profile), ".");
    extra.emplace(prefix + "format_id", cat(p.format_id));
    extra.emplace(prefix + "offset", cat(p.offset));
    extra.emplace(prefix + "byte_count", cat(p.byte_count));
    extra.emplace(prefix + "point_count", cat(p.point_count));
    if (p.uncompressed_byte_count) extra.emplace(prefix + "uncompressed_byte_count", cat(*p.uncompressed_byte_count));
}

Result<SpectrumRecord> vendor_spectrum(const Reader& reader, std::size_t index, const raw::ScanRecord& record) {
    if (!has_centroid_block(record))
        return std::unexpected(Error::scan(record.scan_id, block_name(BlockKind::Centroid),
                                           Error::parse("the scan has no centroid block")));
    // Without its profile block the reader decodes the scan's centroid block and nothing else,
    // with the usual accounting of a failure.
    raw::ScanRecord centroid_only = record;
    centroid_only.profile_params.reset();
    auto scan = reader.spectrum(index, centroid_only, reader.analyzer());
    if (!scan) return scan;
    if (record.profile_params) add_profile_keys(scan->extra, *record.profile_params);
    raw::Peaks peaks{std::move(scan->mz), std::move(scan->intensity)};
    return centroid_record(std::move(*scan), std::move(peaks), kVendorCentroids);
}

Result<SpectrumRecord> picked_spectrum(const Reader& reader, std::size_t index, const raw::ScanRecord& record,
                                       const PickerOptions& options) {
    auto scan = reader.spectrum(index, record, reader.analyzer());
    if (!scan) return scan;
    if (scan->scan_mode == ScanMode::Profile) return picked_record(std::move(*scan), options);
    if (!has_centroid_block(record))  // no block at all: nothing the instrument kept
        return centroid_record(std::move(*scan), {}, kPickedCentroids);
    // Stored as centroids (no profile, or an empty one): the instrument's own.
    raw::Peaks peaks{std::move(scan->mz), std::move(scan->intensity)};
    return centroid_record(std::move(*scan), std::move(peaks), kVendorCentroids);
}

}  // namespace

SpectrumRecord centroid_record(SpectrumRecord scan, raw::Peaks peaks, std::string_view method) {
    scan.scan_mode = ScanMode::Centroid;
    scan.reported_total_ion_current.reset();
    scan.reported_base_peak_mz.reset();
    scan.reported_base_peak_intensity.reset();
    scan.inv_mobility_per_peak.reset();  // one value a profile point, not a peak
    scan.extra.insert_or_assign(std::string(kCentroidKey), std::string(method));
    return SpectrumRecord::with_peaks(std::move(scan), std::move(peaks.mz), std::move(peaks.intensity));
}

SpectrumRecord picked_record(SpectrumRecord profile, const PickerOptions& options) {
    if (profile.scan_mode != ScanMode::Profile) return profile;
    raw::Peaks peaks = pick_peaks(profile.mz, profile.intensity, options);
    return centroid_record(std::move(profile), std::move(peaks), kPickedCentroids);
}

Result<SpectrumRecord> centroid_spectrum(const Reader& reader, std::size_t index, const raw::ScanRecord& record,
                                         CentroidMethod method, const PickerOptions& options) {
    switch (method) {
        case CentroidMethod::Vendor: return vendor_spectrum(reader, index, record);
        case CentroidMethod::Picked: return picked_spectrum(reader, index, record, options);
        case CentroidMethod::Auto:
            return has_centroid_block(record) ? vendor_spectrum(reader, index, record)
                                              : picked_spectrum(reader, index, record, options);
    }
    return picked_spectrum(reader, index, record, options);
}

}  // namespace tarnwick
