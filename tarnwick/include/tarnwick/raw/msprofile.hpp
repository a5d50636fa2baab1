// MSProfile.bin profile blocks: intensities at equally spaced flight times x0 + i·dx.
//
//   run-length form (stored as is)       array form (LZF-compressed as a whole)
//    0 f64 x0 (> 0)                        0 f64 x0
//    8 f64 dx (> 0)                        8 f64 dx (> 0)
//   16 u32 marker: 0x9002FF00, or          16 i32 × n intensities
//      0x90 << 24 | (n mod 2^24)           16+4n  not read
//   20 i32 start (−index of first point)
//   24 items: signed integers of the current width (4 bytes at first); v >= 0 is the
//      intensity of the current point; v < 0 gives c = ~v: skip c >> 2 points and switch the
//      width to 1, 2, 4 or 8 bytes for c & 3 = 0..3.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/error.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick::raw {

// The most points a run-length block may declare. A few bytes of skips can declare any count, so
// the count, not the block's size, bounds what decoding costs (12 bytes of output a point). Real
// spectra hold about 10^5 points; the instrument's counted marker stores the count in 24 bits,
// so no block it writes can state more than 2^24 − 1 points.
inline constexpr std::uint64_t kMaxRunLengthPoints = (1u << 24) - 1;

struct Peaks {
    std::vector<double> mz;
    std::vector<float> intensity;
};

// True when the word at bytes 16..19 marks the run-length form for a block of n points.
bool is_run_length_marker(std::uint32_t word, std::uint64_t n) noexcept;

Result<Peaks> decode_profile_block(std::span<const std::uint8_t> block, const SpectrumParams& params,
                                   const TofCalibration& calibration);

// The axis header at the front of a sampled block: f64 x0, f64 dx, point i at x0 + i·dx.
struct SampledAxis {
    double x0 = 0.0;
    double dx = 0.0;
};
// Reads the 16 bytes at p: a Parse error "invalid profile axis: …" unless both are finite and
// dx > 0.
Result<SampledAxis> read_sampled_axis(const std::uint8_t* p);

// A profile block's sampled axis (point i at x0 + i·dx) and its intensities, before the axis
// becomes m/z: for blocks whose form a format table states instead of the marker telling it.
struct ProfileSamples {
    double x0 = 0.0;
    double dx = 0.0;
    std::vector<float> intensity;
};
// The run-length form: the marker is required, the axis must be valid. n = 0 reads nothing.
Result<ProfileSamples> decode_run_length_samples(std::span<const std::uint8_t> block, std::uint64_t n);
// The LZF array form, inflated to exactly uncompressed_byte_count bytes. n = 0 reads nothing.
Result<ProfileSamples> decode_lzf_samples(std::span<const std::uint8_t> block, std::uint64_t n,
                                          std::uint32_t uncompressed_byte_count);

// stream: the block from offset 16 on (marker first). n signed intensities.
Result<std::vector<std::int64_t>> decode_run_length(std::span<const std::uint8_t> stream,
                                                    std::uint64_t n);

}  // namespace tarnwick::raw
