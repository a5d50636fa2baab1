#include "mzml/encode.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

#include <libdeflate.h>

#include <openssl/evp.h>

#include "mzml/numpress.hpp"

namespace mzml {

// The arrays are written from memory as they are; a big-endian host would need a swap first.
static_assert(std::endian::native == std::endian::little, "mzML arrays are little-endian");

namespace {

template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> values) {
    return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock takes an int length: encode in chunks of whole 3-byte groups.
    constexpr std::size_t kChunk = 3u << 20;
    const std::size_t start = out.size();
    const std::size_t total = base64_length(bytes.size());
    out.resize_and_overwrite(start + total + 1, [&](char* data, std::size_t) {
        auto* dst = reinterpret_cast<unsigned char*>(data + start);
        for (std::size_t done = 0; done < bytes.size(); done += kChunk) {
            const std::size_t n = std::min(kChunk, bytes.size() - done);
            dst += EVP_EncodeBlock(dst, bytes.data() + done, static_cast<int>(n));
        }
        return start + total;  // drops the terminating NUL EVP_EncodeBlock writes
    });
}

std::expected<NumpressChoice, std::string> parse_numpress(std::string_view text) {
    NumpressChoice choice;
    const std::string shown(text);
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view name = text.substr(start, comma - start);
        if (name == "linear" && choice.mz == Numpress::None) {
            choice.mz = Numpress::Linear;
        } else if ((name == "pic" || name == "slof") && choice.intensity == Numpress::None) {
            choice.intensity = name == "pic" ? Numpress::Pic : Numpress::Slof;
        } else {
            return std::unexpected("invalid numpress \"" + shown +
                                   "\": expected linear (m/z), pic or slof (intensities), or linear with one of those, "
                                   "as linear,slof");
        }
        start = comma + 1;
    }
    return choice;
}

std::string_view to_text(Numpress numpress) noexcept {
    switch (numpress) {
        case Numpress::Linear: return "linear";
        case Numpress::Pic: return "pic";
        case Numpress::Slof: return "slof";
        case Numpress::None: break;
    }
    return "none";
}

void ArrayEncoder::FreeCompressor::operator()(libdeflate_compressor* c) const noexcept {
    libdeflate_free_compressor(c);
}

ArrayEncoder::ArrayEncoder(Compression compression, CompressionLevels levels, NumpressChoice numpress)
    : compression_(compression), levels_(levels), numpress_(numpress) {}
ArrayEncoder::~ArrayEncoder() = default;
ArrayEncoder::ArrayEncoder(ArrayEncoder&&) noexcept = default;
ArrayEncoder& ArrayEncoder::operator=(ArrayEncoder&&) noexcept = default;

std::span<const std::uint8_t> ArrayEncoder::pack(std::span<const double> values, int level) {
    return pack_bytes(bytes_of(values), level);
}

std::span<const std::uint8_t> ArrayEncoder::pack(std::span<const float> values, int level) {
    return pack_bytes(bytes_of(values), level);
}

bool ArrayEncoder::numpress(Numpress codec, std::span<const double> values) {
    numpressed_.clear();
    // An empty array stays as it is: there is nothing to lose, and no reader needs its fixed point.
    if (values.empty()) return false;
    switch (codec) {
        case Numpress::None: return false;
        case Numpress::Linear:
            return numpress::encode_linear(values, numpress::optimal_linear_fixed_point(values), numpressed_);
        case Numpress::Pic: return numpress::encode_pic(values, numpressed_);
        case Numpress::Slof:
            return numpress::encode_slof(values, numpress::optimal_slof_fixed_point(values), numpressed_);
    }
    return false;
}

PackedArray ArrayEncoder::pack_mz(std::span<const double> values) {
    if (numpress(numpress_.mz, values))
        return {pack_bytes(numpressed_, levels_.mz), numpress_.mz, compression_};
    return {pack(values, levels_.mz), Numpress::None, compression_};
}

PackedArray ArrayEncoder::pack_intensity(std::span<const float> values) {
    if (numpress_.intensity != Numpress::None) {
        widened_.assign(values.begin(), values.end());
        if (numpress(numpress_.intensity, widened_))
            return {pack_bytes(numpressed_, levels_.intensity), numpress_.intensity, compression_};
    }
    return {pack(values, levels_.intensity), Numpress::None, compression_};
}

std::span<const std::uint8_t> ArrayEncoder::pack_bytes(std::span<const std::uint8_t> bytes, int level) {
    if (compression_ == Compression::None) return bytes;
    if (level < kMinLevel || level > kMaxLevel) throw std::invalid_argument("compression level outside 1 to 12");
    auto& compressor = compressors_[level];
    if (!compressor) {
        compressor.reset(libdeflate_alloc_compressor(level));
        if (!compressor) throw std::bad_alloc();
    }
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), bytes.size());
    if (scratch_.size() < bound) scratch_.resize(bound);
    const std::size_t n = libdeflate_zlib_compress(compressor.get(), bytes.data(), bytes.size(),
                                                   scratch_.data(), scratch_.size());
    // The buffer holds the documented bound, so the compressor cannot run out of room.
    if (n == 0) throw std::logic_error("zlib stream larger than its bound");
    return {scratch_.data(), n};
}

}  // namespace mzml
