// LZF decompression against a plain byte-at-a-time decoder written from the format's rules: the
// same bytes or the same message for every input, and no output buffer beyond what the stream
// can fill. Input: u32 expected length, then the stream.
// libFuzzer: -max_len=4100
// Brief run: 3 seconds
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tarnwick/raw/lzf.hpp"

namespace {

using tarnwick::cat;

// The decoder as the format describes it, one item and one byte at a time, growing its output.
// Returns the output, or the message of the first failure.
struct Reference {
    std::vector<std::uint8_t> output;
    std::string error;
};

Reference reference(std::span<const std::uint8_t> in, std::uint64_t expected) {
    Reference r;
    if (expected > tarnwick::raw::lzf::kMaxOutput) {
        r.error = cat("LZF: expected decompressed length ", expected, " exceeds cap of ",
                      tarnwick::raw::lzf::kMaxOutput);
        return r;
    }
    std::vector<std::uint8_t>& out = r.output;
    std::size_t i = 0;
    while (i < in.size() && out.size() < expected) {
        const unsigned c = in[i];
        if (c < 32) {
            const std::size_t run = c + 1;
            if (in.size() - i - 1 < run || out.size() + run > expected) {
                r.error = "LZF: literal run out of bounds";
                return r;
            }
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       in.begin() + static_cast<std::ptrdiff_t>(i + 1 + run));
            i += run + 1;
            continue;
        }
        const std::size_t high = (c & 31u) * 256;
        if (out.size() <= high) {
            r.error = "LZF: invalid back reference";
            return r;
        }
        std::size_t len = c >> 5;
        std::size_t p = i + 1;
        if (len == 7) {
            if (p >= in.size()) {
                r.error = "LZF: truncated length byte";
                return r;
            }
            len += in[p++];
        }
        if (p >= in.size()) {
            r.error = "LZF: truncated reference byte";
            return r;
        }
        const std::size_t distance = high + in[p++] + 1;
        if (distance > out.size()) {
            r.error = "LZF: invalid back reference";
            return r;
        }
        if (out.size() + len + 2 > expected) {
            r.error = "LZF: match run exceeds output bounds";
            return r;
        }
        for (std::size_t k = 0; k < len + 2; ++k) out.push_back(out[out.size() - distance]);
        i = p;
    }
    if (out.size() != expected)
        r.error = cat("LZF: decompressed length ", out.size(), " != expected ", expected);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint64_t expected = in.take<std::uint32_t>();
    const auto stream = in.rest();

    auto [result, largest] = fuzz::watched(
        [&] { return tarnwick::raw::lzf::decompress(stream, expected); });
    const Reference want = reference(stream, expected);

    const std::uint64_t fill = tarnwick::raw::lzf::max_expansion(stream.size());
    FUZZ_CHECK(largest <= std::max<std::uint64_t>(std::min(expected, fill + 1), fuzz::kSmallAllocation),
               "allocated ", largest, " bytes for a stream of ", stream.size(), " bytes");
    FUZZ_CHECK(want.output.size() <= fill, "reference filled ", want.output.size(), " > bound ", fill);
    if (!want.error.empty()) {
        FUZZ_CHECK(!result.has_value(), "decoded where the reference failed with ", want.error);
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        FUZZ_CHECK(result.error().message() == want.error, result.error().message(), " instead of ",
                   want.error);
        return 0;
    }
    FUZZ_CHECK(result.has_value(), "failed with ", result.error().message());
    FUZZ_CHECK(*result == want.output, "output differs from the byte-at-a-time expansion");
    return 0;
}
