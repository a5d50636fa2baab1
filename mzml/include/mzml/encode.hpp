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
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

namespace mzml {

enum class Compression : std::uint8_t { None, Zlib };

// MS-Numpress (numpress.hpp), lossy and chosen per kind of spectrum array: linear for m/z, pic or
// slof for intensities. The chromatograms keep their exact arrays.
enum class Numpress : std::uint8_t { None, Linear, Pic, Slof };
struct NumpressChoice {
    Numpress mz = Numpress::None;
    Numpress intensity = Numpress::None;

    bool any() const noexcept { return mz != Numpress::None || intensity != Numpress::None; }
    friend bool operator==(const NumpressChoice&, const NumpressChoice&) = default;
};

// "linear" (m/z), "pic" or "slof" (intensities), or a comma-separated pair of one of each:
// "linear,slof".
std::expected<NumpressChoice, std::string> parse_numpress(std::string_view text);
std::string_view to_text(Numpress numpress) noexcept;  // "none", "linear", "pic", "slof"

// The bytes of one array before base64 and how they were made: numpress is None for an array kept
// exact (none chosen, or values the encoding cannot hold), else the values are 64-bit floats once
// decoded.
struct PackedArray {
    std::span<const std::uint8_t> bytes;
    Numpress numpress = Numpress::None;
    Compression compression = Compression::None;
};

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
    explicit ArrayEncoder(Compression compression, CompressionLevels levels = {}, NumpressChoice numpress = {});
    ~ArrayEncoder();
    ArrayEncoder(ArrayEncoder&&) noexcept;
    ArrayEncoder& operator=(ArrayEncoder&&) noexcept;

    Compression compression() const noexcept { return compression_; }
    const CompressionLevels& levels() const noexcept { return levels_; }

    // The bytes that go into <binary> before base64: the values' little-endian bytes, or one zlib
    // stream of them at `level` (1 to 12). Valid until the next call.
    std::span<const std::uint8_t> pack(std::span<const double> values, int level);
    std::span<const std::uint8_t> pack(std::span<const float> values, int level);
    // A spectrum's arrays, in numpress where it is chosen and can hold the values; valid until the
    // next call.
    PackedArray pack_mz(std::span<const double> values);
    PackedArray pack_intensity(std::span<const float> values);

private:
    std::span<const std::uint8_t> pack_bytes(std::span<const std::uint8_t> bytes, int level);
    // The numpress bytes of `values` in `numpressed_`, false when the encoding cannot hold them.
    bool numpress(Numpress codec, std::span<const double> values);

    struct FreeCompressor {
        void operator()(libdeflate_compressor* c) const noexcept;
    };
    Compression compression_;
    CompressionLevels levels_;
    NumpressChoice numpress_;
    std::vector<double> widened_;
    std::vector<std::uint8_t> numpressed_;
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressors_[13];  // by level, on demand
    std::vector<std::uint8_t> scratch_;
};

}  // namespace mzml
