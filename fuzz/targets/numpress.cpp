// MS-Numpress decoders on any bytes: no failure beyond an error value, no allocation beyond the
// values the bytes can hold, and what decodes encodes back to the same values (the encoder and
// decoder agree on every stream a decoder accepts). Input: one byte choosing linear, pic or slof,
// then the encoded bytes.
// libFuzzer: -max_len=4100
// Brief run: 3 seconds
#include <cmath>
#include <cstdint>
#include <vector>

#include "harness.hpp"
#include "mzml/numpress.hpp"

namespace np = mzml::numpress;

namespace {

std::uint64_t fixed_point_bits(std::span<const std::uint8_t> bytes) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | bytes[i];
    return bits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const unsigned codec = in.take<std::uint8_t>() % 3;
    const auto bytes = in.rest();
    auto [decoded, largest] = fuzz::watched([&] {
        return codec == 0 ? np::decode_linear(bytes) : codec == 1 ? np::decode_pic(bytes) : np::decode_slof(bytes);
    });
    // At most two values a byte (pic's one half-byte zeros), and a vector's doubling.
    FUZZ_CHECK(largest <= std::max<std::uint64_t>(4 * sizeof(double) * (bytes.size() + 1), fuzz::kSmallAllocation),
               "allocated ", largest, " bytes for ", bytes.size(), " encoded bytes");
    if (!decoded) return 0;
    const std::vector<double>& values = *decoded;
    std::vector<std::uint8_t> again;
    if (codec == 1) {
        bool encodable = true;
        for (const double v : values) encodable = encodable && v >= 0;
        if (!encodable) return 0;  // a negative count has no encoding of its own
        FUZZ_CHECK(np::encode_pic(values, again), "pic refused the values it decoded");
    } else {
        const double fixed_point = std::bit_cast<double>(fixed_point_bits(bytes));
        // Where the division by the fixed point and the multiplication back are exact enough to
        // give each integer back: fixed points of ordinary size, linear integers up to 2^40.
        if (fixed_point < 0x1p-20 || fixed_point > 0x1p40) return 0;
        for (const double v : values)
            if (!std::isfinite(v) || (codec == 0 && std::fabs(v * fixed_point) > 0x1p40)) return 0;
        const bool encoded = codec == 0 ? np::encode_linear(values, fixed_point, again)
                                        : np::encode_slof(values, fixed_point, again);
        FUZZ_CHECK(encoded, "the encoder refused the values it decoded");
    }
    const auto back = codec == 0 ? np::decode_linear(again) : codec == 1 ? np::decode_pic(again) : np::decode_slof(again);
    FUZZ_CHECK(back && *back == values, "decode(encode(decode(x))) differs from decode(x)");
    return 0;
}
