// The spectrum-format table in the MSScan.bin header: what each SpectrumFormatID of the scan
// records stands for. Read only for folders whose records are described: by their MSScan.xsd, or
// as the ICP-MS records (msscan.hpp).
//
//   76 u32 blocks per record     80 u32 entries in the table     88 u32 start of the record area
//   92 entries, back to back, ending exactly where the record area starts:
//        u32 format id, u32 file kind, u32 compression, u32 (not understood), u32 axis count,
//        then 24 bytes per axis: u32 axis number, u32 unit, f64 scale, u32 data type,
//                                u32 form (w5)
//
//   file kind    2 MSProfile.bin, 3 MSPeak.bin (the low byte of the data file's magic)
//   compression  4096 run-length profile, 512 LZF, 0 none
//   data type    3 int32, 5 float32, 6 float64
//   form (w5)    3 sampled: x0 + i·dx from the block's axis header; 2 an explicit array
//   unit         the first axis is X: 7 flight time (needs the scan's mass calibration), 5 m/z;
//                the second holds the intensities (15 counts, 8 an ICP-MS channel's counts), as
//                stored whatever its unit
//
// Codes are kept as stored; a code this reader does not know fails only the blocks that use it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw {

struct FormatAxis {
    std::uint32_t number = 0;
    std::uint32_t unit = 0;
    double scale = 1.0;
    std::uint32_t data_type = 0;
    std::uint32_t w5 = 0;

    friend bool operator==(const FormatAxis&, const FormatAxis&) = default;
};

struct SpectrumFormat {
    std::uint32_t id = 0;
    std::uint32_t kind = 0;
    std::uint32_t compression = 0;
    std::uint32_t w3 = 0;
    std::vector<FormatAxis> axes;

    friend bool operator==(const SpectrumFormat&, const SpectrumFormat&) = default;
};

namespace format_code {
inline constexpr std::uint32_t kProfileFile = 2;
inline constexpr std::uint32_t kPeakFile = 3;
inline constexpr std::uint32_t kRunLength = 4096;
inline constexpr std::uint32_t kLzf = 512;
inline constexpr std::uint32_t kUncompressed = 0;
inline constexpr std::uint32_t kInt32 = 3;
inline constexpr std::uint32_t kFloat32 = 5;
inline constexpr std::uint32_t kFloat64 = 6;
inline constexpr std::uint32_t kFlightTime = 7;
inline constexpr std::uint32_t kMz = 5;
inline constexpr std::uint32_t kExplicitAxis = 2;
inline constexpr std::uint32_t kSampledAxis = 3;
}  // namespace format_code

struct FormatTable {
    std::uint32_t blocks_per_record = 0;  // header word @76
    std::vector<SpectrumFormat> formats;
};

// Reads @76, @80 and the table from a whole MSScan.bin image of at least 92 bytes whose @88
// lies within it. Fails when an entry runs past the record area, an id repeats, or the table
// does not end exactly at @88. Allocates no more than the table's bytes describe.
Result<FormatTable> parse_format_table(std::span<const std::uint8_t> file);

const SpectrumFormat* find_format(std::span<const SpectrumFormat> formats, std::uint32_t id) noexcept;

// Whether the format's X axis (its first) is a flight time.
bool has_flight_time_axis(const SpectrumFormat& format) noexcept;

}  // namespace tarnwick::raw
