#include "tarnwick_fixture/msscan.hpp"

#include <stdexcept>

namespace tarnwick_fixture {
namespace {

void put_block(Bytes& record, std::size_t at, const ParamsSpec& p, bool short_form) {
    std::size_t o = at;
    // The fifth field belongs to format 1 as stored (the short form keeps only 16 bits).
    const std::uint32_t stored_format = short_form ? static_cast<std::uint16_t>(p.format_id) : p.format_id;
    if (short_form) {
        poke<std::uint16_t>(record, o, static_cast<std::uint16_t>(p.format_id));
        o += 2;
    } else {
        poke<std::uint32_t>(record, o, p.format_id);
        o += 4;
    }
    poke<std::uint64_t>(record, o, p.offset);
    poke<std::uint32_t>(record, o + 8, p.byte_count);
    poke<std::uint32_t>(record, o + 12, p.point_count);
    if (stored_format == 1) poke<std::uint32_t>(record, o + 16, p.uncompressed_byte_count);
}

}  // namespace

Bytes scan_record_bytes(std::uint32_t stride, const ScanSpec& s) {
    if (stride != 186 && stride != 196 && stride != 216 && stride != 220 && stride != 284)
        throw std::invalid_argument("unknown stride");
    Bytes r(stride, 0);
    poke<std::uint32_t>(r, 0, s.scan_id);
    poke<double>(r, 12, s.retention_time_min);
    poke<std::uint16_t>(r, 20, s.ms_level);
    const bool qqq = stride == 186 || stride == 196;
    if (qqq) {
        poke<std::uint32_t>(r, 4, s.mrm_channel_id);
    } else {
        poke<double>(r, 28, s.tic);
        poke<double>(r, 36, s.base_peak_mz);
        poke<double>(r, 44, s.base_peak_intensity);
        poke<std::int32_t>(r, 52, s.calibration_id);
        poke<double>(r, 76, s.collision_energy);
        poke<double>(r, 84, s.target_mz);
    }
    if (stride == 186)
        poke<std::int16_t>(r, 62, static_cast<std::int16_t>(s.ion_polarity));
    else
        poke<std::int32_t>(r, 64, s.ion_polarity);
    const std::size_t first_at = stride == 186 ? 136 : stride == 196 ? 144 : stride == 216 ? 152 : 156;
    if (s.first_block) put_block(r, first_at, *s.first_block, stride == 186);
    if (stride == 284) {
        if (s.second_block) put_block(r, 220, *s.second_block, false);
        poke<double>(r, 244, s.min_x);
        poke<double>(r, 252, s.max_x);
    }
    return r;
}

Bytes msscan_bytes(std::uint32_t stride, const std::vector<ScanSpec>& scans,
                   std::uint32_t global_header_size, std::uint32_t magic) {
    // A record area that overlaps the header is built by hand in the tests that need it.
    if (global_header_size < 92) throw std::invalid_argument("global_header_size below 92");
    Bytes out(global_header_size, 0);
    poke<std::uint32_t>(out, 0, magic);
    poke<std::uint32_t>(out, 88, global_header_size);
    for (const auto& scan : scans) {
        Bytes r = scan_record_bytes(stride, scan);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

}  // namespace tarnwick_fixture
