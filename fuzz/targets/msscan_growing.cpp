// The scan index of a file still being written (an acquisition in progress). On success: whole
// records only, at least two of them, of a known stride; the same stride as the strict reading
// wherever that reads two records or more; and the records after any first part, read from the
// rest of the file with the first part's layout (decode_appended), equal to those read at once.
// Input: the whole file.
// libFuzzer: -max_len=16384
// Brief run: 3 seconds
#include <cstdint>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace {

bool same(const tarnwick::raw::ScanRecord& a, const tarnwick::raw::ScanRecord& b) {
    return a.scan_id == b.scan_id && fuzz::same_bits(a.retention_time_min, b.retention_time_min) &&
           a.ms_level == b.ms_level && a.profile_params == b.profile_params && a.centroid_params == b.centroid_params &&
           a.ion_polarity == b.ion_polarity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace raw = tarnwick::raw;
    const std::span<const std::uint8_t> file(data, size);
    auto [result, largest] = fuzz::watched([&] { return raw::from_growing_bytes(file); });
    FUZZ_CHECK(largest <= std::max<std::size_t>(4 * size, fuzz::kSmallAllocation), "allocated ", largest,
               " bytes for a file of ", size);
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        return 0;
    }
    if (!*result) return 0;  // the layout cannot be told yet
    const raw::MSScan& scan = **result;
    const std::size_t payload = size - scan.global_header_size;
    FUZZ_CHECK(raw::is_qtof_stride(scan.stride) || scan.stride == 196 || scan.stride == 186, "stride ", scan.stride);
    FUZZ_CHECK(scan.records.size() >= 2 && scan.records.size() == payload / scan.stride, scan.records.size(),
               " records of ", scan.stride, " bytes in ", payload);
    if (auto strict = raw::MSScan::from_bytes(file); strict && strict->records.size() >= 2)
        FUZZ_CHECK(strict->stride == scan.stride, "strict stride ", strict->stride, ", growing ", scan.stride);

    // The first part known, the rest appended.
    raw::MSScan known = scan;
    known.records.resize(data[0] % (scan.records.size() + 1));
    const auto appended = raw::decode_appended(known, file.subspan(raw::end_of_records(known)));
    FUZZ_CHECK(known.records.size() + appended.size() == scan.records.size(), appended.size(), " appended after ",
               known.records.size(), " of ", scan.records.size());
    for (std::size_t i = 0; i < appended.size(); ++i)
        FUZZ_CHECK(same(appended[i], scan.records[known.records.size() + i]), "appended record ", i);
    return 0;
}
