// MSMassCal.bin records. On success: one record per 84 bytes behind the 72-byte header, each
// with its stored count of coefficients (at most ten), copied bit for bit.
// Input: the whole file.
// libFuzzer: -max_len=8192
// Brief run: 3 seconds
#include <cstdint>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/msmasscal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarnwick::raw::load_le;
    namespace m = tarnwick::raw::msmasscal;
    auto [result, largest] = fuzz::watched([&] { return m::parse_bytes({data, size}); });
    FUZZ_CHECK(largest <= std::max<std::size_t>(size, fuzz::kSmallAllocation), "allocated ", largest);
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        return 0;
    }
    FUZZ_CHECK(size >= m::kHeaderSize && (size - m::kHeaderSize) % m::kRecordSize == 0, "decoded ", size,
               " bytes");
    FUZZ_CHECK(result->size() == (size - m::kHeaderSize) / m::kRecordSize, result->size(), " records");
    for (std::size_t i = 0; i < result->size(); ++i) {
        const std::uint8_t* record = data + m::kHeaderSize + i * m::kRecordSize;
        const auto& c = (*result)[i].coefficients;
        FUZZ_CHECK(c.size() == load_le<std::uint32_t>(record) && c.size() <= 10, "count of record ", i);
        for (std::size_t j = 0; j < c.size(); ++j)
            FUZZ_CHECK(fuzz::same_bits(c[j], load_le<double>(record + 4 + 8 * j)), "record ", i, " slot ", j);
    }
    return 0;
}
