// Fixture writer for MSScan.bin in all five record layouts, with any field values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick_fixture/files.hpp"

namespace tarnwick_fixture {

struct ParamsSpec {
    std::uint32_t format_id = 1;  // stored as u16 in the 186-byte layout
    std::uint64_t offset = 0;
    std::uint32_t byte_count = 0;
    std::uint32_t point_count = 0;
    std::uint32_t uncompressed_byte_count = 0;  // written only when format_id is 1
};

// Every field any layout can hold; a layout writes the ones it has and ignores the others.
struct ScanSpec {
    std::uint32_t scan_id = 1;
    std::uint32_t mrm_channel_id = 0;
    double retention_time_min = 0.0;
    std::uint16_t ms_level = 1;
    double tic = 0.0;
    double base_peak_mz = 0.0;
    double base_peak_intensity = 0.0;
    std::int32_t calibration_id = 1;
    std::int32_t ion_polarity = 0;  // 16 bits in the 186-byte layout
    double collision_energy = 0.0;
    double target_mz = 0.0;
    std::optional<ParamsSpec> first_block;
    std::optional<ParamsSpec> second_block;  // 284-byte layout only
    double min_x = 0.0;
    double max_x = 0.0;
};

// One record of the given stride (186, 196, 216, 220 or 284).
Bytes scan_record_bytes(std::uint32_t stride, const ScanSpec& scan);

// A whole MSScan.bin: 92-byte header (magic, global_header_size at 88) padded with zeros up to
// global_header_size (default 92), then the records.
Bytes msscan_bytes(std::uint32_t stride, const std::vector<ScanSpec>& scans,
                   std::uint32_t global_header_size = 92, std::uint32_t magic = 257);

}  // namespace tarnwick_fixture
