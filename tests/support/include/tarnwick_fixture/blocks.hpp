// Fixture writer for spectrum blocks: MSProfile.bin profile blocks in both forms, MSPeak.bin
// centroid blocks, LZF streams, and a realistic generated profile spectrum.
//
//   run-length profile block: f64 x0, f64 dx, u32 marker, i32 start (−first point), then items of
//     the current width (4 bytes at first): v >= 0 is an intensity, v < 0 a control item
//     ~(skip << 2 | code) that skips points and sets the width to 1 << code bytes.
//   array-form profile block: LZF of (f64 x0, f64 dx, i32 × n intensities, optional tail).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/raw/msscan.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/msscan.hpp"

namespace tarnwick_fixture {

inline constexpr std::uint32_t kRunLengthMarker = 0x9002FF00u;

// The marker instruments write: 0x90 in the high byte, the point count in the low 24 bits.
constexpr std::uint32_t counted_marker(std::uint64_t n) {
    return 0x90000000u | static_cast<std::uint32_t>(n & 0xFFFFFFu);
}

// An encoded profile block and the values its scan record needs.
struct ProfileBlock {
    Bytes bytes;
    std::uint32_t point_count = 0;
    std::uint32_t uncompressed_byte_count = 0;  // 16 + 4n for both forms (as instruments write)

    // Parameter block of format 1 for this block stored at `offset`: for a scan record, and as
    // the decoder takes it.
    ParamsSpec params(std::uint64_t offset = 0) const;
    tarnwick::raw::SpectrumParams spectrum_params(std::uint64_t offset = 0) const;
};

// Item-level writer of run-length blocks, for streams the automatic encoder never makes
// (bad starts, stray widths, truncations). Values that do not fit the current width throw.
class RunLengthWriter {
public:
    RunLengthWriter(double x0, double dx, std::uint32_t marker = kRunLengthMarker,
                    std::int32_t start = 0);

    // An item holding exactly `v` at the current width (intensity if v >= 0, control if v < 0).
    RunLengthWriter& item(std::int64_t v);
    // An intensity item at the current width.
    RunLengthWriter& value(std::int64_t v);
    // A control item at the current width: skip `skip` points, then use `next_width` bytes
    // (1, 2, 4 or 8).
    RunLengthWriter& control(std::uint64_t skip, unsigned next_width);
    // Raw bytes, appended as they are (the width is not changed).
    RunLengthWriter& raw(std::span<const std::uint8_t> bytes);

    unsigned width() const { return width_; }
    const Bytes& bytes() const { return bytes_; }
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
    unsigned width_ = 4;
};

struct RunLengthOptions {
    std::uint32_t marker = kRunLengthMarker;
    bool skip_zeros = true;   // zero runs become skips; otherwise zeros are written as items
    bool start_at_first = true;  // start = −(index of the first non-zero point)
};

// Encodes intensities (each >= 0) in run-length form. Each value goes out at the smallest width
// that holds it; a control item is written whenever the width changes or zeros are skipped.
ProfileBlock run_length_block(double x0, double dx, std::span<const std::int64_t> intensities,
                              const RunLengthOptions& options = {});

// LZF stream of `data`: liblzf's compressor, or plain literal runs where it gives up (tiny or
// incompressible input).
Bytes lzf_compress_bytes(std::span<const std::uint8_t> data);
// LZF stream of `data` made of literal runs only (32 bytes each, the last one shorter).
Bytes lzf_literal_bytes(std::span<const std::uint8_t> data);

// The uncompressed array-form content: axis header, the intensities, then `tail` zero bytes.
Bytes profile_array_bytes(double x0, double dx, std::span<const std::int32_t> intensities,
                          std::size_t tail = 0);
// Array-form block: profile_array_bytes compressed with lzf_compress_bytes.
ProfileBlock lzf_profile_block(double x0, double dx, std::span<const std::int32_t> intensities,
                               std::size_t tail = 0);

// Centroid blocks: format 2 (flight-time plane, then intensity plane) and format 3 (interleaved
// m/z and intensity). Both spans must have the same length.
Bytes peak_block_format2(std::span<const double> flight_times, std::span<const float> intensities);
Bytes peak_block_format3(std::span<const double> mz, std::span<const float> intensities);

// A realistic Q-TOF profile spectrum: a flight-time axis (x0 35920, dx 0.5 as a real instrument
// records) and intensities with stretches of zeros, low baseline noise of one- and two-byte
// values and a few hundred peaks up to ~150000 counts. In run-length form it takes about 1.8
// stored bytes a point. Deterministic for a seed on every platform.
struct RealisticProfile {
    double x0 = 35920.0;
    double dx = 0.5;
    std::vector<std::int64_t> intensities;

    std::vector<std::int32_t> intensities32() const;
};
RealisticProfile realistic_profile(std::size_t points = 120000, std::uint64_t seed = 1);

// The six-term calibration a real Q-TOF records (A, T0, range min, range max, c0..c5, and its
// ValueUseFlags), suitable for the realistic profile's flight times.
std::array<double, 10> realistic_calibration_coefficients();
inline constexpr std::uint32_t kRealisticCalibrationFlags = 3095;

}  // namespace tarnwick_fixture
