// MSPeak.bin centroid blocks, 12 bytes a peak:
//   format 2: n f64 flight times, then n f32 intensities (two planes; needs a calibration)
//   format 3: n × (f64 m/z, f32 intensity), interleaved
#pragma once

#include <cstdint>
#include <span>

#include "tarnwick/error.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick::raw {

Result<Peaks> decode_peak_block(std::span<const std::uint8_t> block, const SpectrumParams& params,
                                const TofCalibration* calibration);

}  // namespace tarnwick::raw
