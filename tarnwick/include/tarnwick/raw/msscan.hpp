// MSScan.bin, the scan index: a header and one fixed-size record per scan.
//
//   header   0: u32 magic 257    4: 84 bytes not read    88: u32 global_header_size
//   records  from global_header_size to the end of the file, `stride` bytes each; the stride
//            (284, 220, 216, 196 or 186) is not stored: it is inferred from the payload length
//            and the plausibility of the second record.
//
//   record   0 u32 scan_id          4 u32 mrm_channel_id (186, 196)   12 f64 retention_time_min
//            20 u16 ms_level        28/36/44 f64 tic, base peak m/z, base peak intensity (216+)
//            52 i32 calibration_id (216+)     62 i16 / 64 i32 ion_polarity (186 / others)
//            76 f64 collision_energy, 84 f64 target_mz (216+, MS level >= 2)
//            parameter blocks at 136 (186, short form), 144 (196), 152 (216), 156 (220, 284),
//            220 (284, second block); 244/252 f64 min_x, max_x (284)
//   block    u32 format_id, u64 offset, u32 byte_count, u32 point_count,
//            u32 uncompressed_byte_count when format_id is 1 (the short form has a u16 format_id)
//
// Where AcqData/MSScan.xsd describes the records (msscan_schema.hpp), its layout takes the place
// of the fixed ones: records of R = P + n·B + S bytes, n blocks each. n is the header word @76
// when it tiles the record area and the first records look right; else MSTS.xml's scan total;
// else the smallest n that tiles and looks right. The header's spectrum-format table
// (msscan_formats.hpp) then says which slot (profile or centroid) each block fills. ICP-MS
// folders without a schema are read the same way with the ICP-MS record built in below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick/error.hpp"
#include "tarnwick/raw/msscan_formats.hpp"
#include "tarnwick/raw/msscan_schema.hpp"

namespace tarnwick::raw {

struct SpectrumParams {
    std::uint32_t format_id = 0;
    std::uint64_t offset = 0;
    std::uint32_t byte_count = 0;
    std::uint32_t point_count = 0;
    std::optional<std::uint32_t> uncompressed_byte_count;

    friend bool operator==(const SpectrumParams&, const SpectrumParams&) = default;
};

struct ScanRecord {
    std::uint32_t scan_id = 0;
    double retention_time_min = 0.0;
    std::uint32_t ms_level = 0;
    std::optional<double> min_x;
    std::optional<double> max_x;
    std::optional<double> tic;
    std::optional<double> base_peak_mz;
    std::optional<double> base_peak_intensity;
    std::optional<std::int32_t> calibration_id;
    std::int32_t ion_polarity = 0;
    std::optional<std::uint32_t> mrm_channel_id;
    std::optional<double> target_mz;
    std::optional<double> collision_energy;
    std::optional<SpectrumParams> profile_params;
    std::optional<SpectrumParams> centroid_params;
    // Schema layouts only: the byte offset of the scan's own record in MSMassCal.bin.
    std::optional<std::int64_t> mass_cal_offset;
    // Schema layouts only: the time segment (MSTS.xml) the scan belongs to.
    std::optional<std::int32_t> time_segment_id;
};

// Which description of the records was used: the fixed layouts, the folder's MSScan.xsd, or the
// ICP-MS record built into the reader (icp_ms_record_layout) for ICP-MS folders without a schema.
// The last two read the header's format table.
enum class LayoutSource : std::uint8_t { Fixed, Schema, IcpMs };

struct MSScan {
    std::vector<ScanRecord> records;
    std::uint32_t global_header_size = 0;
    std::uint32_t stride = 0;
    LayoutSource layout = LayoutSource::Fixed;
    // Schema layouts: the header's spectrum-format table (empty in files that carry none, where
    // the fixed meanings of the format ids hold).
    std::vector<SpectrumFormat> formats;
    // Schema layouts: the description the records were read with, kept so that records appended
    // to a growing file are read the same way (decode_appended).
    std::optional<schema::RecordLayout> schema;

    // The fixed layouts.
    static Result<MSScan> from_bytes(std::span<const std::uint8_t> bytes);
    static Result<MSScan> from_path(const std::filesystem::path& path);
    // The header checks both descriptions start with (size, magic, record-area offset).
    static Result<void> check_header(std::span<const std::uint8_t> bytes);
};

inline constexpr std::uint32_t kMaxBlocksPerRecord = 256;

struct SchemaScan {
    MSScan scan;
    std::uint64_t trailing_bytes = 0;  // a partial record after the last whole one, not read
};

// Decodes the records with a schema's layout. msts_scans: MSTS.xml's scan total, when known.
// Fails (a Parse error saying why) when the layout lacks a needed field or gives a field an
// unusable type, the header's format table cannot be read, or no block count fits the file.
// `growing`: the file is still being written, so only the block count the header (or the schema)
// states is tried, never one found by tiling the record area, which a partial record can fool.
Result<SchemaScan> decode_with_schema(std::span<const std::uint8_t> bytes, const schema::RecordLayout& layout,
                                      std::optional<std::uint64_t> msts_scans, bool growing = false);

// The 136-byte record of ICP-MS folders (MSScan_XSpecific.bin beside MSScan.bin), as those that
// carry an MSScan.xsd describe it; the folders without one write the same records:
//   prefix 72   ScanID i32, ScanMethodID i32, TimeSegmentID i32, ScanTime f64, MSLevel i32,
//               ScanType i32, TIC f64, BasePeakMZ f64, BasePeakValue f64, Status i32, IonMode i32,
//               IonPolarity i32, SamplingPeriod f64
//   block 52    SpectrumFormatID i32, SpectrumOffset i64, ByteCount i32, PointCount i32,
//               MinX f64, MaxX f64, MinY f64, MaxY f64 (no UncompressedByteCount)
//   suffix 12   XSpecificParamType.Offset i64, XSpecificParamType.ByteCount i32
const schema::RecordLayout& icp_ms_record_layout();

// decode_with_schema with icp_ms_record_layout (and `growing` as it takes it), for a header that
// says one block per record and lists its formats; the scan index then has layout IcpMs. A Parse
// error when the header or the records do not fit.
Result<SchemaScan> decode_icp_ms(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> msts_scans,
                                 bool growing = false);

// An interrupted acquisition: trailing records written to the index but never to the data
// files. Their blocks, each with a non-zero byte count, start exactly at the end of their data
// file and continue back to back from there. Removes them and returns how many; a file size
// that is unknown never matches.
std::size_t drop_unwritten_records(MSScan& msscan, std::optional<std::uint64_t> profile_file_size,
                                   std::optional<std::uint64_t> peak_file_size);

// A file still being written (an acquisition in progress): only whole records count, and the
// record size must be told by at least two of them, since a partial record could make the length
// of the area a multiple of another layout's. Nothing when the layout cannot be told yet (too
// few records); the strict reading's checks of the header otherwise.
Result<std::optional<MSScan>> from_growing_bytes(std::span<const std::uint8_t> bytes);

// The whole records that follow those of `known` in a growing MSScan.bin, read with the layout
// `known` was read with: `tail` is the file from the end of its last record on. A partial record
// at the end is not read.
std::vector<ScanRecord> decode_appended(const MSScan& known, std::span<const std::uint8_t> tail);
// Where the first record after those of `known` starts in the file.
inline std::uint64_t end_of_records(const MSScan& known) noexcept {
    return std::uint64_t{known.global_header_size} + std::uint64_t{known.stride} * known.records.size();
}

// The Q-TOF record layouts (216, 220, 284); 186 and 196 are the triple-quadrupole ones.
constexpr bool is_qtof_stride(std::uint32_t stride) noexcept {
    return stride == 216 || stride == 220 || stride == 284;
}

}  // namespace tarnwick::raw
