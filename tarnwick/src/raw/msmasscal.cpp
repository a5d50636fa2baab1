#include "tarnwick/raw/msmasscal.hpp"

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::msmasscal {
namespace {

constexpr std::uint32_t kMaxCoefficients = 10;

// One record; the count message names it as `what` and `number` ("record 2", "record at offset 240").
Result<MassCalRecord> decode_record(const std::uint8_t* record, std::string_view what, std::int64_t number) {
    const auto n = load_le<std::uint32_t>(record);
    if (n > kMaxCoefficients)
        return parse_error(cat("MSMassCal.bin ", what, number, " claims ", n, " coefficients; at most ",
                               kMaxCoefficients, " fit"));
    MassCalRecord out;
    out.coefficients.resize(n);
    for (std::uint32_t j = 0; j < n; ++j) out.coefficients[j] = load_le<double>(record + 4 + 8 * j);
    return out;
}

}  // namespace

Result<void> check_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize)
        return parse_error(cat("MSMassCal.bin is ", bytes.size(), " bytes, shorter than its ",
                               kHeaderSize, "-byte header"));
    return {};
}

Result<MassCalRecord> record_at(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    if (offset < static_cast<std::int64_t>(kHeaderSize) || static_cast<std::uint64_t>(offset) > bytes.size() ||
        bytes.size() - static_cast<std::uint64_t>(offset) < kRecordSize)
        return parse_error(cat("MSMassCal.bin has no whole record at offset ", offset, " (the file holds ",
                               bytes.size(), " bytes)"));
    return decode_record(bytes.data() + offset, "record at offset ", offset);
}

Result<MassCalRecord> record_numbered(std::span<const std::uint8_t> record, std::size_t number) {
    if (record.size() < kRecordSize) return parse_error(cat("MSMassCal.bin record ", number, " is not whole"));
    return decode_record(record.data(), "record ", static_cast<std::int64_t>(number));
}

Result<std::vector<MassCalRecord>> parse_bytes(std::span<const std::uint8_t> bytes) {
    if (auto header = check_header(bytes); !header) return std::unexpected(std::move(header.error()));
    const std::size_t payload = bytes.size() - kHeaderSize;
    if (payload % kRecordSize != 0)
        return parse_error(cat("MSMassCal.bin payload of ", payload,
                               " bytes is not a multiple of the ", kRecordSize, "-byte record"));

    const std::size_t count = payload / kRecordSize;
    std::vector<MassCalRecord> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto record = decode_record(bytes.data() + kHeaderSize + i * kRecordSize, "record ",
                                    static_cast<std::int64_t>(i));
        if (!record) return std::unexpected(std::move(record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace tarnwick::raw::msmasscal
