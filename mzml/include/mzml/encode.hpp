// Binary data arrays as mzML carries them: the values' little-endian bytes, optionally as one zlib
// stream, then base64 without line breaks.
//
// Compression is libdeflate's zlib format, which every mzML reader inflates. The default levels
// were chosen by measurement on profile spectra (see bench/bench_convert.cpp --levels): level 2
// for the 64-bit m/z arrays, which level 1 shrinks far less (0.90 of their size against 0.74) and
// no level shrinks much further (0.741 at level 12: their low mantissa bytes hold no pattern), and
// level 1 for the 32-bit intensities, where the higher levels gain 3 to 7 per cent (0.463 of
// their size, 0.448 at level 6, 0.430 at level 12) at 4 to 23 times the time. A whole profile
// file is 2 per cent smaller at level 12, converted in six times the processor time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace mzml {

enum class Compression : std::uint8_t { None, Zlib };

inline constexpr int kMzLevel = 2;
inline constexpr int kIntensityLevel = 1;

// The zlib level of each kind of array, 1 to 12 (libdeflate's scale: 1 the fastest, 12 the
// smallest).
struct CompressionLevels {
    int mz = kMzLevel;                // 64-bit m/z arrays
    int intensity = kIntensityLevel;  // 32-bit arrays: intensities, chromatogram times

    static constexpr CompressionLevels uniform(int level) noexcept { return {level, level}; }
    friend bool operator==(const CompressionLevels&, const CompressionLevels&) = default;
};
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 12;

// Base64 without line breaks, with padding.
constexpr std::size_t base64_length(std::size_t byte_count) { return 4 * ((byte_count + 2) / 3); }
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// Holds the compressors and the scratch buffer of one thread; not shareable between threads.
class ArrayEncoder {
public:
    explicit ArrayEncoder(Compression compression, CompressionLevels levels = {});
    ~ArrayEncoder();
    ArrayEncoder(ArrayEncoder&&) noexcept;
    ArrayEncoder& operator=(ArrayEncoder&&) noexcept;

    Compression compression() const noexcept { return compression_; }
    const CompressionLevels& levels() const noexcept { return levels_; }

    // The bytes that go into <binary> before base64: the values' little-endian bytes, or one zlib
    // stream of them at `level` (1 to 12). Valid until the next call.
    std::span<const std::uint8_t> pack(std::span<const double> values, int level);
    std::span<const std::uint8_t> pack(std::span<const float> values, int level);

private:
    std::span<const std::uint8_t> pack_bytes(std::span<const std::uint8_t> bytes, int level);

    struct FreeCompressor {
        void operator()(libdeflate_compressor* c) const noexcept;
    };
    Compression compression_;
    CompressionLevels levels_;
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressors_[13];  // by level, on demand
    std::vector<std::uint8_t> scratch_;
};

}  // namespace mzml
