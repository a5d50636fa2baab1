#include "tarnwick/raw/msscan.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw {
namespace {

constexpr std::size_t kHeaderSize = 92;
constexpr std::uint32_t kMagic = 257;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// One record layout as data: where each field sits, kNone when the layout lacks it. A new
// record size is a new row here, not new code.
struct Layout {
    std::uint32_t stride;
    std::size_t mrm_channel_id;
    std::size_t summary;         // tic, base peak m/z and intensity (3 doubles) and calibration id
    std::size_t polarity16;      // signed 16-bit polarity
    std::size_t polarity32;      // signed 32-bit polarity
    std::size_t precursor;       // collision energy at +0, target m/z at +8 (MS level >= 2)
    std::size_t blocks[2];       // parameter blocks in ascending offset order
    bool short_blocks;           // 16-bit format id
    std::size_t x_range;         // min_x, max_x
};

// Candidates in the order they are tried.
constexpr std::array<Layout, 5> kLayouts{{
    {284, kNone, 28, kNone, 64, 76, {156, 220}, false, 244},
    {220, kNone, 28, kNone, 64, 76, {156, kNone}, false, kNone},
    {216, kNone, 28, kNone, 64, 76, {152, kNone}, false, kNone},
    {196, 4, kNone, kNone, 64, kNone, {144, kNone}, false, kNone},
    {186, 4, kNone, 62, kNone, kNone, {136, kNone}, true, kNone},
}};

std::uint32_t u32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
double f64(const std::uint8_t* p) { return load_le<double>(p); }

SpectrumParams read_block(const std::uint8_t* p, bool short_form) {
    SpectrumParams params;
    std::size_t o;
    if (short_form) {
        params.format_id = load_le<std::uint16_t>(p);
        o = 2;
    } else {
        params.format_id = u32(p);
        o = 4;
    }
    params.offset = load_le<std::uint64_t>(p + o);
    params.byte_count = u32(p + o + 8);
    params.point_count = u32(p + o + 12);
    if (params.format_id == 1) params.uncompressed_byte_count = u32(p + o + 16);
    return params;
}

ScanRecord decode_record(const std::uint8_t* r, const Layout& l) {
    ScanRecord s;
    s.scan_id = u32(r);
    s.retention_time_min = f64(r + 12);
    s.ms_level = load_le<std::uint16_t>(r + 20);
    if (l.mrm_channel_id != kNone) s.mrm_channel_id = u32(r + l.mrm_channel_id);
    if (l.summary != kNone) {
        s.tic = f64(r + l.summary);
        s.base_peak_mz = f64(r + l.summary + 8);
        s.base_peak_intensity = f64(r + l.summary + 16);
        s.calibration_id = load_le<std::int32_t>(r + l.summary + 24);
    }
    s.ion_polarity = l.polarity16 != kNone ? load_le<std::int16_t>(r + l.polarity16)
                                           : load_le<std::int32_t>(r + l.polarity32);
    if (l.precursor != kNone && s.ms_level >= 2) {
        s.collision_energy = f64(r + l.precursor);
        s.target_mz = f64(r + l.precursor + 8);
    }
    for (std::size_t at : l.blocks) {
        if (at == kNone) continue;
        SpectrumParams params = read_block(r + at, l.short_blocks);
        if (params.format_id == 1)
            s.profile_params = params;
        else if (params.format_id == 2 || params.format_id == 3)
            s.centroid_params = params;
    }
    if (l.x_range != kNone) {
        s.min_x = f64(r + l.x_range);
        s.max_x = f64(r + l.x_range + 8);
    }
    return s;
}

const Layout* detect_layout(std::span<const std::uint8_t> payload) {
    const std::size_t len = payload.size();
    if (len <= 3) return nullptr;
    const std::uint32_t first_id = u32(payload.data());
    const std::uint32_t limit =
        first_id > std::numeric_limits<std::uint32_t>::max() - 100000u ? std::numeric_limits<std::uint32_t>::max()
                                                                        : first_id + 100000u;
    for (const Layout& l : kLayouts) {
        if (len % l.stride != 0) continue;
        if (len == l.stride) return &l;
        const std::uint32_t second_id = u32(payload.data() + l.stride);
        const std::uint16_t second_level = load_le<std::uint16_t>(payload.data() + l.stride + 20);
        if ((second_level == 1 || second_level == 2) && first_id < second_id && second_id < limit)
            return &l;
    }
    return nullptr;
}

}  // namespace

Result<MSScan> MSScan::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return parse_error("MSScan.bin too small for header");
    const std::uint32_t magic = u32(bytes.data());
    if (magic != kMagic) return parse_error(cat("Invalid MSScan magic: ", magic));
    const std::uint32_t header_size = u32(bytes.data() + 88);
    if (header_size > bytes.size()) return parse_error("MSScan.bin truncated header");
    const auto payload = bytes.subspan(header_size);
    const Layout* layout = detect_layout(payload);
    if (!layout)
        return parse_error(cat("Cannot determine record stride for payload len ", payload.size()));

    MSScan scan;
    scan.global_header_size = header_size;
    scan.stride = layout->stride;
    const std::size_t count = payload.size() / layout->stride;
    scan.records.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        scan.records.push_back(decode_record(payload.data() + i * layout->stride, *layout));
    return scan;
}

Result<MSScan> MSScan::from_path(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return from_bytes(*bytes);
}

}  // namespace tarnwick::raw
