// The MSScan.bin scan index. On success: a known stride, records covering the payload exactly,
// and every record's fields at the offsets of its layout (checked here for the fields all layouts
// share and the parameter blocks). The index is allocated once, in proportion to the file.
// Input: the whole file.
// libFuzzer: -max_len=16384
// Brief run: 3 seconds
#include <cstdint>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/msscan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarnwick::raw::load_le;
    using tarnwick::raw::ScanRecord;
    const std::span<const std::uint8_t> file(data, size);
    auto [result, largest] = fuzz::watched([&] { return tarnwick::raw::MSScan::from_bytes(file); });
    // ScanRecord is larger than the smallest stored record; the index may take a few times the
    // file's size, never more.
    FUZZ_CHECK(largest <= std::max<std::size_t>(4 * size, fuzz::kSmallAllocation), "allocated ", largest,
               " bytes for a file of ", size);
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        return 0;
    }
    const auto& scan = *result;
    const std::uint32_t stride = scan.stride;
    FUZZ_CHECK(stride == 284 || stride == 220 || stride == 216 || stride == 196 || stride == 186,
               "stride ", stride);
    FUZZ_CHECK(scan.global_header_size == load_le<std::uint32_t>(data + 88) && scan.global_header_size <= size,
               "header size ", scan.global_header_size);
    const std::size_t payload = size - scan.global_header_size;
    FUZZ_CHECK(scan.records.size() * stride == payload && !scan.records.empty(), scan.records.size(),
               " records of ", stride, " bytes in ", payload);
    const std::uint8_t* base = data + scan.global_header_size;
    const std::size_t block_at = stride == 186 ? 136 : stride == 196 ? 144 : stride == 216 ? 152 : 156;
    for (std::size_t i = 0; i < scan.records.size(); ++i) {
        const ScanRecord& r = scan.records[i];
        const std::uint8_t* p = base + i * stride;
        FUZZ_CHECK(r.scan_id == load_le<std::uint32_t>(p), "scan_id of record ", i);
        FUZZ_CHECK(fuzz::same_bits(r.retention_time_min, load_le<double>(p + 12)), "retention time ", i);
        FUZZ_CHECK(r.ms_level == load_le<std::uint16_t>(p + 20), "ms_level of record ", i);
        FUZZ_CHECK(r.target_mz.has_value() == (stride >= 216 && r.ms_level >= 2), "target_mz presence ", i);
        FUZZ_CHECK(r.tic.has_value() == (stride >= 216) && r.mrm_channel_id.has_value() == (stride < 216),
                   "layout fields of record ", i);
        FUZZ_CHECK(r.min_x.has_value() == (stride == 284), "x range of record ", i);
        if (r.profile_params) {
            FUZZ_CHECK(r.profile_params->format_id == 1 && r.profile_params->uncompressed_byte_count,
                       "profile block of record ", i);
        }
        if (r.centroid_params) {
            const auto id = r.centroid_params->format_id;
            FUZZ_CHECK((id == 2 || id == 3) && !r.centroid_params->uncompressed_byte_count,
                       "centroid block of record ", i);
        }
        // The first parameter block, unless the 284 layout's second one took its slot.
        const std::uint32_t first_format =
            stride == 186 ? load_le<std::uint16_t>(p + block_at) : load_le<std::uint32_t>(p + block_at);
        const std::uint32_t second_format = stride == 284 ? load_le<std::uint32_t>(p + 220) : 0;
        const std::size_t o = stride == 186 ? 2 : 4;
        if (first_format == 1 && second_format != 1)
            FUZZ_CHECK(r.profile_params && r.profile_params->offset == load_le<std::uint64_t>(p + block_at + o) &&
                           r.profile_params->point_count == load_le<std::uint32_t>(p + block_at + o + 12),
                       "profile parameters of record ", i);
        if ((first_format == 2 || first_format == 3) && second_format != 2 && second_format != 3)
            FUZZ_CHECK(r.centroid_params &&
                           r.centroid_params->byte_count == load_le<std::uint32_t>(p + block_at + o + 8),
                       "centroid parameters of record ", i);
    }
    return 0;
}
