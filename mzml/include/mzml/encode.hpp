// Binary data arrays as mzML carries them: the values' little-endian bytes, optionally as one zlib
// stream, then base64 without line breaks.
//
// Compression is libdeflate's zlib format, which every mzML reader inflates. The levels were
// chosen by measurement on profile spectra (see bench/bench_convert.cpp): level 2 for the 64-bit
// m/z arrays, which level 1 shrinks far less (0.90 of their size against 0.74), and level 1 for
// the 32-bit intensities, where level 2 gains about two per cent at half the speed.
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

// Base64 without line breaks, with padding.
constexpr std::size_t base64_length(std::size_t byte_count) { return 4 * ((byte_count + 2) / 3); }
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// Holds the compressors and the scratch buffer of one thread; not shareable between threads.
class ArrayEncoder {
public:
    explicit ArrayEncoder(Compression compression);
    ~ArrayEncoder();
    ArrayEncoder(ArrayEncoder&&) noexcept;
    ArrayEncoder& operator=(ArrayEncoder&&) noexcept;

    Compression compression() const noexcept { return compression_; }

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
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressors_[13];  // by level, on demand
    std::vector<std::uint8_t> scratch_;
};

}  // namespace mzml
