#include "tarnwick/raw/msmasscal.hpp"

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::msmasscal {
namespace {
constexpr std::uint32_t kMaxCoefficients = 10;
}  // namespace

Result<std::vector<MassCalRecord>> parse_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize)
        return parse_error(cat("MSMassCal.bin is ", bytes.size(), " bytes, shorter than its ",
                               kHeaderSize, "-byte header"));
    const std::size_t payload = bytes.size() - kHeaderSize;
    if (payload % kRecordSize != 0)
        return parse_error(cat("MSMassCal.bin payload of ", payload,
                               " bytes is not a multiple of the ", kRecordSize, "-byte record"));

    const std::size_t count = payload / kRecordSize;
    std::vector<MassCalRecord> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* record = bytes.data() + kHeaderSize + i * kRecordSize;
        const auto n = load_le<std::uint32_t>(record);
        if (n > kMaxCoefficients)
            return parse_error(cat("MSMassCal.bin record ", i, " claims ", n,
                                   " coefficients; at most ", kMaxCoefficients, " fit"));
        MassCalRecord out;
        out.coefficients.resize(n);
        for (std::uint32_t j = 0; j < n; ++j) out.coefficients[j] = load_le<double>(record + 4 + 8 * j);
        records.push_back(std::move(out));
    }
    return records;
}

}  // namespace tarnwick::raw::msmasscal
