#include "tarnwick/raw/msprofile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fenbrook_core/array_pool.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw {
namespace {

constexpr std::size_t kAxisSize = 16;
constexpr std::uint32_t kFixedMarker = 0x9002FF00u;

struct Axis {
    double x0;
    double dx;
};

Axis read_axis(const std::uint8_t* p) noexcept {
    return {load_le<double>(p), load_le<double>(p + 8)};
}

bool axis_valid(Axis a) noexcept {
    return std::isfinite(a.x0) && std::isfinite(a.dx) && a.dx > 0.0;
}

// Writes consecutive intensity items of one width until the first control item or `count`
// items, and returns how many it wrote. The caller has already checked that `count` items fit
// both in the stream and in the output, so the loop checks nothing but the sign.
template <class Item, class Out>
std::size_t copy_items(const std::uint8_t* p, std::size_t count, Out* out) noexcept {
    for (std::size_t j = 0; j < count; ++j) {
        const Item v = load_le<Item>(p + j * sizeof(Item));
        if (v < 0) return j;
        out[j] = static_cast<Out>(v);
    }
    return count;
}

#if defined(__SSE2__)
// The float path of copy_items for 1-, 2- and 4-byte items, 16 bytes of items at a time. Items
// before the first control item are non-negative, so widening them with zeros is their sign
// extension, and the packed int32-to-float conversion rounds to nearest like the scalar one.
// A block holding a control item is stored too, with the lanes from the control item on set to
// zero: those points lie inside the checked stretch and have not been written yet, so they keep
// the value they already have. Only the run's end costs a branch.
template <class Item>
void store_as_floats(__m128i v, float* dst) noexcept {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(Item) == 1) {
        const __m128i lo = _mm_unpacklo_epi8(v, zero);
        const __m128i hi = _mm_unpackhi_epi8(v, zero);
        _mm_storeu_ps(dst, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_ps(dst + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_ps(dst + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_ps(dst + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
    } else if constexpr (sizeof(Item) == 2) {
        _mm_storeu_ps(dst, _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero)));
        _mm_storeu_ps(dst + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)));
    } else {
        _mm_storeu_ps(dst, _mm_cvtepi32_ps(v));
    }
}

// All-ones in the lanes of the items before item q.
template <class Item>
__m128i lanes_below(int q) noexcept {
    if constexpr (sizeof(Item) == 1)
        return _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm_set1_epi8(static_cast<char>(q)));
    else if constexpr (sizeof(Item) == 2)
        return _mm_cmplt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<short>(q)));
    else
        return _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(q));
}

template <class Item>
std::size_t copy_items_simd(const std::uint8_t* p, std::size_t count, float* out) noexcept {
    constexpr std::size_t kPerBlock = 16 / sizeof(Item);
    constexpr int kItemShift = sizeof(Item) == 1 ? 0 : sizeof(Item) == 2 ? 1 : 2;
    // The sign bits of the items among the 16 byte sign bits of a block.
    constexpr int kSignMask = sizeof(Item) == 1 ? 0xFFFF : sizeof(Item) == 2 ? 0xAAAA : 0x8888;
    std::size_t j = 0;
    for (; j + kPerBlock <= count; j += kPerBlock) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j * sizeof(Item)));
        const int negative = _mm_movemask_epi8(v) & kSignMask;
        if (negative != 0) {
            const int q = std::countr_zero(static_cast<unsigned>(negative)) >> kItemShift;
            store_as_floats<Item>(_mm_and_si128(v, lanes_below<Item>(q)), out + j);
            return j + static_cast<std::size_t>(q);
        }
        store_as_floats<Item>(v, out + j);
    }
    return j + copy_items<Item>(p + j * sizeof(Item), count - j, out + j);
}
#endif

template <class Out>
std::size_t copy_items_of_width(unsigned width, const std::uint8_t* p, std::size_t count,
                                Out* out) noexcept {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Out, float>) {
        switch (width) {
            case 1: return copy_items_simd<std::int8_t>(p, count, out);
            case 2: return copy_items_simd<std::int16_t>(p, count, out);
            case 4: return copy_items_simd<std::int32_t>(p, count, out);
            default: return copy_items<std::int64_t>(p, count, out);
        }
    }
#endif
    switch (width) {
        case 1: return copy_items<std::int8_t>(p, count, out);
        case 2: return copy_items<std::int16_t>(p, count, out);
        case 4: return copy_items<std::int32_t>(p, count, out);
        default: return copy_items<std::int64_t>(p, count, out);
    }
}

std::int64_t load_item(const std::uint8_t* p, unsigned width) noexcept {
    switch (width) {
        case 1: return load_le<std::int8_t>(p);
        case 2: return load_le<std::int16_t>(p);
        case 4: return load_le<std::int32_t>(p);
        default: return load_le<std::int64_t>(p);
    }
}

// The intensities of a profile come from the thread's array pool (the public int64 decoder's
// values are its own).
template <class Out>
std::vector<Out> make_output(std::size_t n) {
    if constexpr (std::is_same_v<Out, float>)
        return fenbrook_core::new_array<float>(n);
    else
        return std::vector<Out>(n);
}

// The run-length decoder, writing each intensity straight into an array of Out (int64_t for the
// public decoder, float for the profile block, which then needs no intermediate array). Both
// instantiations take the same steps and fail with the same errors; an int64 value converts to
// the nearest float whatever the width it was stored in.
template <class Out>
Result<std::vector<Out>> run_length(std::span<const std::uint8_t> stream, std::uint64_t n) {
    if (n > kMaxRunLengthPoints)
        return parse_error(cat("run-length profile block of ", n, " points exceeds the size cap"));
    if (stream.size() < 8 || !is_run_length_marker(load_le<std::uint32_t>(stream.data()), n))
        return parse_error("run-length profile stream has no marker");
    const std::int64_t start = load_le<std::int32_t>(stream.data() + 4);
    if (start > 0 || -start > static_cast<std::int64_t>(n))
        return parse_error(cat("run-length profile stream starts at point ", -start, " of ", n));

    // Points that the stream skips stay zero.
    std::vector<Out> out = make_output<Out>(static_cast<std::size_t>(n));
    const std::uint8_t* p = stream.data();
    const std::size_t end = stream.size();
    std::size_t pos = 8;
    std::size_t k = static_cast<std::size_t>(-start);
    unsigned shift = 2;  // the item width is 1 << shift bytes
    unsigned width = 4;

    while (pos < end) {
        // Every item of this stretch fits in the stream and has a point left to write.
        const std::size_t safe = std::min((end - pos) >> shift, static_cast<std::size_t>(n) - k);
        const std::size_t written = copy_items_of_width(width, p + pos, safe, out.data() + k);
        pos += written << shift;
        k += written;
        if (pos == end) break;

        // The item that ended the stretch: a control item, or one that needs the full checks.
        if (end - pos < width)
            return parse_error(cat("run-length profile stream truncated: ", end - pos,
                                   " bytes left at width ", width));
        const std::int64_t v = load_item(p + pos, width);
        pos += width;
        if (v >= 0) {
            if (k >= n) return parse_error(cat("run-length profile stream sets point ", k, " of ", n));
            out[k++] = static_cast<Out>(v);
            continue;
        }
        const std::uint64_t c = ~static_cast<std::uint64_t>(v);
        const std::uint64_t skip = c >> 2;
        if (skip > n - k)
            return parse_error(cat("run-length profile stream skips ", skip, " points from point ", k,
                                   " of ", n));
        k += static_cast<std::size_t>(skip);
        shift = static_cast<unsigned>(c & 3u);
        width = 1u << shift;
    }
    return out;
}

std::unexpected<Error> axis_error(Axis axis) {
    return parse_error("invalid profile axis: x0=" + float_text(axis.x0) + ", dx=" + float_text(axis.dx));
}

Result<ProfileSamples> array_form(std::span<const std::uint8_t> block, std::uint64_t n,
                                  std::uint32_t uncompressed_byte_count) {
    const std::uint64_t needed = 4 * n + kAxisSize;
    if (uncompressed_byte_count < needed)
        return parse_error(cat("UncompressedByteCount ", uncompressed_byte_count, " too short for ", n,
                               " points (needs ", needed, ")"));
    auto raw = lzf::decompress(block, uncompressed_byte_count);
    if (!raw) return std::unexpected(std::move(raw.error()));
    const Axis axis = read_axis(raw->data());
    if (!axis_valid(axis)) return axis_error(axis);

    ProfileSamples samples{axis.x0, axis.dx, {}};
    samples.intensity = fenbrook_core::new_array<float>(static_cast<std::size_t>(n));
    const std::uint8_t* src = raw->data() + kAxisSize;
    float* dst = samples.intensity.data();
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(load_le<std::int32_t>(src + 4 * i));
    return samples;
}

Peaks calibrated(ProfileSamples samples, const TofCalibration& calibration) {
    Peaks peaks;
    const std::size_t n = samples.intensity.size();
    peaks.intensity = std::move(samples.intensity);
    peaks.mz = fenbrook_core::new_array<double>(n);
    calibration.mz_axis(samples.x0, samples.dx, n, peaks.mz.data());
    return peaks;
}

}  // namespace

Result<SampledAxis> read_sampled_axis(const std::uint8_t* p) {
    const Axis axis = read_axis(p);
    if (!axis_valid(axis)) return axis_error(axis);
    return SampledAxis{axis.x0, axis.dx};
}

bool is_run_length_marker(std::uint32_t word, std::uint64_t n) noexcept {
    // Besides the fixed word, instruments store 0x90 in the high byte and the point count in the
    // low 24 bits.
    return word == kFixedMarker || ((word >> 24) == 0x90u && (word & 0xFFFFFFu) == (n & 0xFFFFFFu));
}

Result<Peaks> decode_profile_block(std::span<const std::uint8_t> block, const SpectrumParams& params,
                                   const TofCalibration& calibration) {
    if (!params.uncompressed_byte_count)
        return parse_error("Missing UncompressedByteCount for profile block");
    const std::uint64_t n = params.point_count;
    if (n == 0) return Peaks{};

    if (block.size() >= kAxisSize + 4 &&
        is_run_length_marker(load_le<std::uint32_t>(block.data() + kAxisSize), n)) {
        const Axis axis = read_axis(block.data());
        if (axis_valid(axis) && axis.x0 > 0.0) {
            // Run-length blocks are stored uncompressed and often record an uncompressed size of
            // 0, so that size is not checked for them.
            auto intensity = run_length<float>(block.subspan(kAxisSize), n);
            if (!intensity) return std::unexpected(std::move(intensity.error()));
            return calibrated(ProfileSamples{axis.x0, axis.dx, std::move(*intensity)}, calibration);
        }
    }
    auto samples = array_form(block, n, *params.uncompressed_byte_count);
    if (!samples) return std::unexpected(std::move(samples.error()));
    return calibrated(std::move(*samples), calibration);
}

Result<ProfileSamples> decode_run_length_samples(std::span<const std::uint8_t> block, std::uint64_t n) {
    if (n == 0) return ProfileSamples{};
    // Too short for an axis header: the stream checks name what is missing.
    if (block.size() < kAxisSize) return std::unexpected(run_length<float>({}, n).error());
    const Axis axis = read_axis(block.data());
    if (!axis_valid(axis)) return axis_error(axis);
    auto intensity = run_length<float>(block.subspan(kAxisSize), n);
    if (!intensity) return std::unexpected(std::move(intensity.error()));
    return ProfileSamples{axis.x0, axis.dx, std::move(*intensity)};
}

Result<ProfileSamples> decode_lzf_samples(std::span<const std::uint8_t> block, std::uint64_t n,
                                          std::uint32_t uncompressed_byte_count) {
    if (n == 0) return ProfileSamples{};
    return array_form(block, n, uncompressed_byte_count);
}

Result<std::vector<std::int64_t>> decode_run_length(std::span<const std::uint8_t> stream,
                                                    std::uint64_t n) {
    return run_length<std::int64_t>(stream, n);
}

}  // namespace tarnwick::raw
