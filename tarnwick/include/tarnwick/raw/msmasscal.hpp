// MSMassCal.bin, one calibration record per scan:
//   0       72 bytes header, not read
//   72+84i  record i: u32 coefficient count n (0..10), then ten f64 slots; the first n are used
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

}  // namespace tarnwick::raw::msmasscal
