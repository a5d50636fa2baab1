// A spectrum block decoded by its entry in the MSScan.bin format table (folders whose
// MSScan.xsd describes the records). The entry, not the format id, says what the bytes are:
//
//   compression 4096  run-length profile (msprofile.hpp): f64 x0, f64 dx, marker, start, items
//   compression 512   LZF profile array form: inflates to f64 x0, f64 dx, i32 × n
//   compression 0     one array per axis, n values each, back to back in table order:
//                       [X × n][Y × n][further axes × n, not read], each in its axis's data type
//
//   X, the first axis: a flight time goes through the scan's mass calibration, an m/z is taken
//   as stored. Y, the second axis: the intensities, rounded to 32-bit floats.
#pragma once

#include <cstdint>
#include <span>

#include "tarnwick/error.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/msscan_formats.hpp"

namespace tarnwick::raw {

// Whether blocks of this format can be decoded: known file kind, compression, data types and X
// unit, scale 1. Otherwise a Parse error naming the format and the code.
Result<void> check_format(const SpectrumFormat& format);
// check_format, and a calibration for a flight-time X axis.
Result<void> check_block_format(const SpectrumFormat& format, const TofCalibration* calibration);

// Decodes one block of a format that passes check_format. A flight-time X axis needs the
// calibration; LZF blocks need params.uncompressed_byte_count.
Result<Peaks> decode_format_block(std::span<const std::uint8_t> block, const SpectrumParams& params,
                                  const SpectrumFormat& format, const TofCalibration* calibration);

}  // namespace tarnwick::raw
