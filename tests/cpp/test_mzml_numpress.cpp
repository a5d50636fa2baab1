// MS-Numpress: the bytes of each encoding against those of the reference library (as PyPI's
// pynumpress wrapper makes them), and round trips within each encoding's stated error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "mzml/encode.hpp"
#include "mzml/numpress.hpp"

namespace {

namespace np = mzml::numpress;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte. The loop condition drops an odd last digit, so the strings need an
// even length to be taken whole.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(Numpress, EncodingsAreTheReferenceLibrarysBytes) {
    // pynumpress.encode_linear(values, fixed_point), .encode_pic(values), .encode_slof(values,
    // optimal_slof_fixed_point(values)).
    Bytes out;
    // The first 8 bytes are the fixed point as a big-endian double. Then 100.0 * 21367996 =
    // 2136799600, or 7F5CF970, is stored low byte first as 70f95c7f, and 100.5 likewise. Later
    // values store the difference from a straight line through the previous two: 101.25 against
    // 101.0 gives 5341999, or 51832F, written as the half-bytes 2 f23815, where 2 counts the
    // leading zeros.
    ASSERT_TRUE(np::encode_linear(std::vector<double>{100.0, 100.5, 101.25, 102.0, 103.5}, 21367996.0, out));
    EXPECT_EQ(out, hex("417460cbc000000070f95c7fceffff7f2f2381582d8984f0"));
    out.clear();
    // Falling, repeated and jumping values: negative differences, a zero one.
    ASSERT_TRUE(np::encode_linear(std::vector<double>{100.0, 100.5, 99.0, 50.0, 200.25, 200.25, 200.5}, 2000000.0, out));
    EXPECT_EQ(out, hex("413e84800000000000c2eb0b4004fb0ba007f2c904a665a00a0a0c7100ebb61ee3021a70"));
    out.clear();
    // Values are rounded to integers and written as a count of leading zero half-bytes followed by
    // the rest, lowest first: 16 is hex 10 and becomes 6 0 1. The 3.4 and 3.6 become 3 and 4.
    ASSERT_TRUE(np::encode_pic(std::vector<double>{0, 1, 7, 15, 16, 255, 256, 65535, 123456789, 3.4, 3.6}, out));
    EXPECT_EQ(out, hex("871777f6016ff50014ffff151dcb577374"));
    out.clear();
    const std::vector<double> counts{0, 1, 10.5, 1000, 123456};
    // The largest value sets the fixed point so that its code still fits 16 bits: ln(123457) *
    // 5589 is about 65523, below 65535. The value 1 becomes ln(2) * 5589, about 3874, stored as
    // 220f.
    EXPECT_EQ(np::optimal_slof_fixed_point(counts), 5589.0);
    ASSERT_TRUE(np::encode_slof(counts, 5589.0, out));
    EXPECT_EQ(out, hex("40b5d500000000000000220f5235d596f3ff"));
}

TEST(Numpress, RoundTripsStayWithinEachEncodingsError) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> step(0.0, 0.02), count(0.0, 200000.0);
    std::vector<double> mz{99.5}, intensity;
    // Makes a rising series whose steps grow with the value, so neighbours lie close to a straight
    // line, which is what the linear encoding packs well.
    for (int i = 0; i < 5000; ++i) mz.push_back(mz.back() + step(rng) * (1 + mz.back() / 1000));
    // Every fifth value is 0 and the others end in .0, .25 or .5, so the rounding of the integer
    // encoding is exercised up to its limit of 0.5.
    for (int i = 0; i < 5000; ++i) intensity.push_back(i % 5 == 0 ? 0.0 : std::floor(count(rng)) + (i % 3) * 0.25);

    Bytes out;
    const double fp = np::optimal_linear_fixed_point(mz);
    ASSERT_TRUE(np::encode_linear(mz, fp, out));
    EXPECT_LT(out.size(), mz.size() * 8 / 2);
    auto back = np::decode_linear(out);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), mz.size());
    // A value is rounded to a multiple of 1/fp, so it can be off by half such a step; the 1e-12
    // allows for floating-point error in the division.
    for (std::size_t i = 0; i < mz.size(); ++i) EXPECT_LE(std::fabs((*back)[i] - mz[i]), 0.5 / fp + 1e-12) << i;

    out.clear();
    ASSERT_TRUE(np::encode_pic(intensity, out));
    back = np::decode_pic(out);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), intensity.size());
    for (std::size_t i = 0; i < intensity.size(); ++i) EXPECT_LE(std::fabs((*back)[i] - intensity[i]), 0.5) << i;

    out.clear();
    const double slof = np::optimal_slof_fixed_point(intensity);
    ASSERT_TRUE(np::encode_slof(intensity, slof, out));
    back = np::decode_slof(out);
    ASSERT_TRUE(back);
    // Rounding shifts the logarithm by at most 0.5/slof, which is a relative error on the value
    // plus one, not on the value. That is why the bound below multiplies by intensity + 1 and
    // still allows something at zero.
    const double relative = std::expm1(0.5 / slof);
    for (std::size_t i = 0; i < intensity.size(); ++i)
        EXPECT_LE(std::fabs((*back)[i] - intensity[i]), relative * (intensity[i] + 1) * (1 + 1e-9)) << i;
}

TEST(Numpress, ValuesAnEncodingCannotHoldAreRefusedAndTheOutputLeftAsItWas) {
    const double inf = std::numeric_limits<double>::infinity();
    // The case {5, 6, -2} passes in linear because only its first two values are stored unsigned;
    // later ones are signed differences. The value 3e9 passes in slof alone, whose logarithm
    // brings it into 16 bits.
    const struct {
        std::vector<double> values;
        bool linear, pic, slof;
    } cases[] = {
        {{1, 2, std::nan("")}, false, false, false},
        {{1, inf}, false, false, false},
        {{-1, 2, 3}, false, false, false},  // linear's first two values are unsigned
        {{5, 6, -2}, true, false, false},
        {{3e9}, false, false, true},
        {{}, true, true, true},
    };
    for (const auto& c : cases) {
        Bytes out{0xAA};
        const double fp = np::optimal_linear_fixed_point(c.values);
        // The fixed point is tested first, so an input for which none can be chosen counts as
        // refused without calling the encoder.
        EXPECT_EQ(fp > 0 && np::encode_linear(c.values, fp, out), c.linear);
        EXPECT_EQ(np::encode_pic(c.values, out), c.pic);
        const double slof = np::optimal_slof_fixed_point(c.values);
        EXPECT_EQ(slof > 0 && np::encode_slof(c.values, slof, out), c.slof);
        // Checked only when all three refuse, since a successful encoder may change out. The NaN
        // case comes after two valid values, so a failure late in the array must not leave a
        // partial result either.
        if (!c.linear && !c.pic && !c.slof) EXPECT_EQ(out, Bytes{0xAA});
    }
}

TEST(Numpress, DecodersRefuseWhatNoEncoderMakes) {
    EXPECT_FALSE(np::decode_linear(hex("4174")));                      // no whole fixed point
    EXPECT_FALSE(np::decode_linear(hex("0000000000000000")));          // fixed point 0
    EXPECT_FALSE(np::decode_linear(hex("417460cbc000000070f95c")));    // first value cut
    // After the fixed point and two whole values, the half-bytes 0 5 remain: head 0 announces
    // eight half-bytes and just one follows.
    EXPECT_FALSE(np::decode_linear(hex("417460cbc000000070f95c7fceffff7f05")));  // a value cut
    EXPECT_FALSE(np::decode_slof(hex("40b5d5000000000000")));          // half a value
    EXPECT_FALSE(np::decode_pic(hex("0123")));                          // head 0 wants 8 half-bytes
    // Head 8 stands for eight zero half-bytes, thus the value 0. The half-byte after it fills up
    // the last byte and must not be read as the start of another value.
    EXPECT_EQ(np::decode_pic(hex("80"))->size(), 1u);                   // 0, then padding
    EXPECT_EQ(np::decode_linear(hex("417460cbc0000000"))->size(), 0u);
}

TEST(Numpress, TheCommandLineChoice) {
    using mzml::Numpress;
    // The first member is the choice for m/z and the second the one for intensities, so the order
    // in the text does not matter. Since pic and slof both fill the second, naming them together
    // is refused, as is a repeated or empty part.
    EXPECT_EQ(*mzml::parse_numpress("linear"), (mzml::NumpressChoice{Numpress::Linear, Numpress::None}));
    EXPECT_EQ(*mzml::parse_numpress("slof"), (mzml::NumpressChoice{Numpress::None, Numpress::Slof}));
    EXPECT_EQ(*mzml::parse_numpress("pic,linear"), (mzml::NumpressChoice{Numpress::Linear, Numpress::Pic}));
    for (const char* bad : {"", "zlib", "pic,slof", "linear,linear", "linear,"})
        EXPECT_FALSE(mzml::parse_numpress(bad)) << bad;
}

TEST(Numpress, TheEncoderKeepsAnArrayExactWhereNumpressCannotHoldIt) {
    // With no compression, the size of the packed bytes shows directly how an array was stored.
    mzml::ArrayEncoder encoder(mzml::Compression::None, {}, {mzml::Numpress::Linear, mzml::Numpress::Pic});
    const std::vector<double> mz{100, 101, 102};
    const mzml::PackedArray packed = encoder.pack_mz(mz);
    EXPECT_EQ(packed.numpress, mzml::Numpress::Linear);
    const std::vector<float> negative{-1.0f, 2.0f};
    const mzml::PackedArray intensities = encoder.pack_intensity(negative);
    // The fallback is decided array by array: -1 cannot be held by pic, so the two floats are
    // stored plainly in 2 * 4 = 8 bytes, although pic was asked for. An empty array is also marked
    // as not packed.
    EXPECT_EQ(intensities.numpress, mzml::Numpress::None);
    EXPECT_EQ(intensities.bytes.size(), 8u);
    EXPECT_EQ(encoder.pack_mz(std::vector<double>{}).numpress, mzml::Numpress::None);
}

}  // namespace
