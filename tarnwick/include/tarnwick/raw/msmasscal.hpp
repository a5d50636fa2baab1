// MSMassCal.bin, one calibration record per scan:
//   0       72 bytes header, not read
//   72+84i  record i: u32 coefficient count n (0..10), then ten f64 slots; the first n are used
// Scan records described by MSScan.xsd point at their own record (MassCalOffset); such a record
// is read on its own, wherever it lies.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::msmasscal {

inline constexpr std::size_t kHeaderSize = 72;
inline constexpr std::size_t kRecordSize = 84;

struct MassCalRecord {
    std::vector<double> coefficients;

    friend bool operator==(const MassCalRecord&, const MassCalRecord&) = default;
};

Result<std::vector<MassCalRecord>> parse_bytes(std::span<const std::uint8_t> bytes);

// The header alone: a file shorter than it has no records.
Result<void> check_header(std::span<const std::uint8_t> bytes);
// The one record at a byte offset of the whole file: it must lie after the header and end
// within the file, and claim at most ten coefficients.
Result<MassCalRecord> record_at(std::span<const std::uint8_t> bytes, std::int64_t offset);
// Record `number` of the file, from its kRecordSize bytes (a file read in part).
Result<MassCalRecord> record_numbered(std::span<const std::uint8_t> record, std::size_t number);

}  // namespace tarnwick::raw::msmasscal
