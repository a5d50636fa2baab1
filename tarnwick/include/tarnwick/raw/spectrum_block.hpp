// A spectrum block decoded by its entry in the MSScan.bin format table (folders whose records
// are described: MSScan.xsd, or the built-in ICP-MS layout). The entry, not the format id, says
// what the bytes are. Each axis has a form (w5): sampled, x0 + i·dx from a 16-byte axis header
// (f64 x0, f64 dx) at the front of the block, or an explicit array of n values of its data type.
// Only X, the first axis, can be sampled. After the compression is undone the block reads
//
//   [f64 x0, f64 dx when X is sampled][X × n when explicit][Y × n][further axes × n, not read]
//
//   compression 0     the block as it is stored
//   compression 512   LZF, inflating to UncompressedByteCount bytes; X is always sampled (the
//                     profile array form), the further axes need not be there
//   compression 4096  run-length profile (msprofile.hpp): the axis header, then Y as run-length
//                     integers; X sampled as f64, Y int32
//
//   X: a flight time goes through the scan's mass calibration, an m/z is taken as stored (or as
//   sampled: i·dx + x0, the arithmetic of the run-length form). Y: the intensities, rounded to
//   32-bit floats.
#pragma once

#include <cstdint>
#include <span>

#include "tarnwick/error.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/msscan_formats.hpp"

namespace tarnwick::raw {

// Whether blocks of this format can be decoded: known file kind, compression, data types, forms,
// X unit, scale 1 on X and Y. Otherwise a Parse error naming the format, the code and its value.
Result<void> check_format(const SpectrumFormat& format);
// check_format, and a calibration for a flight-time X axis.
Result<void> check_block_format(const SpectrumFormat& format, const TofCalibration* calibration);

// Decodes one block of a format that passes check_format. A flight-time X axis needs the
// calibration; LZF blocks need params.uncompressed_byte_count.
Result<Peaks> decode_format_block(std::span<const std::uint8_t> block, const SpectrumParams& params,
                                  const SpectrumFormat& format, const TofCalibration* calibration);

// out[i] = i·dx + x0 for i < n: the sampled m/z axis, bit for bit the scalar loop.
void linear_axis(double x0, double dx, std::size_t n, double* out) noexcept;

}  // namespace tarnwick::raw
