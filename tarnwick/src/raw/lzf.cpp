#include "tarnwick/raw/lzf.hpp"

#include <algorithm>
#include <cstring>

#include "tarnwick/text.hpp"

namespace tarnwick::raw::lzf {
namespace {

// Copies `count` bytes from dst - distance to dst with the result of a forward byte-at-a-time
// copy, so that a distance below the count repeats the bytes just written. `room` is the output
// space from dst to the end of the buffer (at least count); when it leaves slack the copy may
// write up to 7 bytes past count: those lie beyond the current output end and are overwritten by
// later items before the buffer is complete.
inline void copy_match(std::uint8_t* dst, std::size_t distance, std::size_t count,
                       std::size_t room) noexcept {
    const std::uint8_t* src = dst - distance;
    if (distance >= 8 && room >= count + 7) {
        // Each 8-byte chunk reads bytes at least 8 behind the chunk it writes, all of them
        // already final: the same bytes a byte-at-a-time copy would produce.
        std::size_t k = 0;
        do {
            std::uint64_t chunk;
            std::memcpy(&chunk, src + k, 8);
            std::memcpy(dst + k, &chunk, 8);
            k += 8;
        } while (k < count);
    } else if (distance == 1) {
        std::memset(dst, *src, count);  // a run of the last byte, the common case for zeros
    } else {
        for (std::size_t k = 0; k < count; ++k) dst[k] = src[k];
    }
}

// Expands the stream into out[0, out_len) and returns the number of bytes produced: out_len
// when the output filled up, fewer when the input ran out first.
Result<std::size_t> expand(std::span<const std::uint8_t> input, std::uint8_t* out,
                           std::size_t out_len) {
    const std::uint8_t* in = input.data();
    const std::size_t in_len = input.size();
    std::size_t i = 0;
    std::size_t o = 0;

    for (;;) {
        // Far from both ends no item can run short of input or output: an item reads at most 33
        // bytes and writes at most 271 (a 264-byte match and 7 bytes of wide-copy slack), so only
        // the distance of a back reference needs checking.
        while (in_len - i > 33 && out_len - o >= 264 + 32) {
            const unsigned c = in[i];
            if (c < 32) {
                std::memcpy(out + o, in + i + 1, 32);
                o += c + 1;
                i += c + 2;
                continue;
            }
            const std::size_t high = static_cast<std::size_t>(c & 31u) << 8;
            if (o <= high) return parse_error("LZF: invalid back reference");
            std::size_t len = c >> 5;
            std::size_t p = i + 1;
            if (len == 7) len += in[p++];
            const std::size_t distance = high + in[p++] + 1;
            if (distance > o) return parse_error("LZF: invalid back reference");
            copy_match(out + o, distance, len + 2, out_len - o);
            o += len + 2;
            i = p;
        }
        if (i >= in_len || o >= out_len) break;

        // Near an end: one item with every check, in the order that decides the error reported.
        const unsigned c = in[i];
        if (c < 32) {
            const std::size_t run = c + 1;
            const std::size_t in_left = in_len - i - 1;
            if (in_left < run || out_len - o < run) return parse_error("LZF: literal run out of bounds");
            // With slack on both sides a fixed 32-byte move beats a variable-length memcpy;
            // the bytes past the run are overwritten by the next items.
            if (in_left >= 32 && out_len - o >= 32)
                std::memcpy(out + o, in + i + 1, 32);
            else
                std::memcpy(out + o, in + i + 1, run);
            o += run;
            i += run + 1;
            continue;
        }

        const std::size_t high = static_cast<std::size_t>(c & 31u) << 8;
        if (o <= high) return parse_error("LZF: invalid back reference");
        std::size_t len = c >> 5;
        std::size_t p = i + 1;
        if (len == 7) {
            if (p >= in_len) return parse_error("LZF: truncated length byte");
            len += in[p++];
        }
        if (p >= in_len) return parse_error("LZF: truncated reference byte");
        const std::size_t distance = high + in[p++] + 1;
        if (distance > o) return parse_error("LZF: invalid back reference");
        const std::size_t count = len + 2;
        if (out_len - o < count) return parse_error("LZF: match run exceeds output bounds");
        copy_match(out + o, distance, count, out_len - o);
        o += count;
        i = p;
    }
    return o;
}

}  // namespace

std::uint64_t max_expansion(std::uint64_t input_len) noexcept {
    // The first item must be a literal (a reference needs output behind it): 2 bytes give 1.
    // After it, each 3-byte long reference gives 264 bytes, the best any item does per input
    // byte; one byte left over lengthens the literal by one, two make a short reference of 8.
    if (input_len < 2) return 0;
    const std::uint64_t references = (input_len - 2) / 3;
    constexpr std::uint64_t kTail[3] = {1, 2, 9};
    return references * 264 + kTail[(input_len - 2) % 3];
}

Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input,
                                             std::uint64_t expected_len) {
    if (expected_len > kMaxOutput)
        return parse_error(cat("LZF: expected decompressed length ", expected_len, " exceeds cap of ",
                               kMaxOutput));

    // A stream cannot fill more than max_expansion bytes. When less than promised, one byte
    // beyond that bound is room enough for the decoder to take exactly the steps, and report
    // exactly the error, that it would take with the whole promised output: no item can reach
    // the end of the output, and the stream ends short of it.
    const std::uint64_t room = std::min(expected_len, max_expansion(input.size()) + 1);
    std::vector<std::uint8_t> output(static_cast<std::size_t>(room));
    auto produced = expand(input, output.data(), output.size());
    if (!produced) return std::unexpected(std::move(produced.error()));
    if (*produced != expected_len)
        return parse_error(cat("LZF: decompressed length ", *produced, " != expected ", expected_len));
    return output;
}

}  // namespace tarnwick::raw::lzf
