#include "mzml/encode.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

#include <libdeflate.h>
#include <openssl/evp.h>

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

void ArrayEncoder::FreeCompressor::operator()(libdeflate_compressor* c) const noexcept {
    libdeflate_free_compressor(c);
}

ArrayEncoder::ArrayEncoder(Compression compression, CompressionLevels levels)
    : compression_(compression), levels_(levels) {}
ArrayEncoder::~ArrayEncoder() = default;
ArrayEncoder::ArrayEncoder(ArrayEncoder&&) noexcept = default;
ArrayEncoder& ArrayEncoder::operator=(ArrayEncoder&&) noexcept = default;

std::span<const std::uint8_t> ArrayEncoder::pack(std::span<const double> values, int level) {
    return pack_bytes(bytes_of(values), level);
}

std::span<const std::uint8_t> ArrayEncoder::pack(std::span<const float> values, int level) {
    return pack_bytes(bytes_of(values), level);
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
