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
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick/error.hpp"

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
};

struct MSScan {
    std::vector<ScanRecord> records;
    std::uint32_t global_header_size = 0;
    std::uint32_t stride = 0;

    static Result<MSScan> from_bytes(std::span<const std::uint8_t> bytes);
    static Result<MSScan> from_path(const std::filesystem::path& path);
};

// The Q-TOF record layouts (216, 220, 284); 186 and 196 are the triple-quadrupole ones.
constexpr bool is_qtof_stride(std::uint32_t stride) noexcept {
    return stride == 216 || stride == 220 || stride == 284;
}

}  // namespace tarnwick::raw
