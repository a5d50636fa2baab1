// The mzML writer's pieces: escaping of outside texts, numbers, identifiers, timestamps, file
// URIs, base64, the packed arrays (inflated again with zlib, an independent implementation) and
// SHA-1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <zlib.h>

#include "mzml/encode.hpp"
#include "mzml/output.hpp"
#include "mzml/xml.hpp"

namespace {

using mzml::ArrayEncoder;
using mzml::Compression;

struct TextCase {
    std::string in;
    std::string out;
};

TEST(XmlEscaping, OutsideTextsCannotBreakTheDocument) {
    const std::vector<TextCase> cases = {
        {"magenta.D", "magenta.D"},
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c'"},
        {"</spectrum><x a=\"1\">", "&lt;/spectrum&gt;&lt;x a=&quot;1&quot;&gt;"},
        {"tab\there\nline\rcr", "tab&#9;here&#10;line&#13;cr"},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
        {"\x01\x1F\x7F", "\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},  // DEL is an XML character
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"nonchar \xEF\xBF\xBE\xEF\xBF\xBF", "nonchar \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mzml::xml::escaped(c.in), c.out) << c.in;
}

TEST(XmlNumbers, ShortestTextThatReadsBackToTheSameDouble) {
    const double values[] = {0.0, 1.0, 0.1, 195.394, 734.5049469171407, 1e-300, 5e-324,
                             1.7976931348623157e308, -2.5, 93964129.0, std::nextafter(1.0, 2.0)};
    for (const double v : values) {
        std::string text;
        mzml::xml::append_number(text, v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        EXPECT_EQ(text.find(' '), std::string::npos);
    }
    const std::vector<std::pair<double, std::string>> exact = {
        {0.1, "0.1"}, {2.0, "2"}, {-0.0, "-0"}, {1e22, "1e+22"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& [v, text] : exact) {
        std::string out;
        mzml::xml::append_number(out, v);
        EXPECT_EQ(out, text);
    }
}

TEST(XmlIdentifiers, NamesBecomeValidIds) {
    const std::vector<TextCase> cases = {
        {"magenta", "magenta"},
        {"q-tof mixed", "q-tof_mixed"},
        {"2021_run", "_2021_run"},
        {"-x", "_-x"},
        {"caf\xC3\xA9", "caf__"},
        {"a/b:c", "a_b_c"},
    };
    for (const auto& c : cases) EXPECT_EQ(mzml::xml::ncname(c.in, "run"), c.out) << c.in;
    EXPECT_EQ(mzml::xml::ncname("", "run"), "run");
}

TEST(XmlDateTime, OnlySchemaDateTimesPass) {
    const char* valid[] = {"2019-12-17T10:04:56.8446838-05:00", "2021-03-04T05:06:07Z",
                           "2021-03-04T05:06:07", "2020-02-29T23:59:59+14:00",
                           "-0044-03-15T12:00:00", "12345-01-01T00:00:00", "2021-01-01T24:00:00"};
    const char* invalid[] = {"", "2021-03-04", "2021-03-04 05:06:07", "21-03-04T05:06:07",
                             "2021-13-01T00:00:00", "2021-02-29T00:00:00", "2021-04-31T00:00:00",
                             "2021-01-01T24:00:01", "2021-01-01T00:60:00", "2021-01-01T00:00:60",
                             "2021-01-01T00:00:00.", "2021-01-01T00:00:00+15:00",
                             "2021-01-01T00:00:00+01", "2021-01-01T00:00:00Zx", "0000-01-01T00:00:00",
                             "03/04/2021 05:06:07", "2021-01-01T00:00:00\"/><x"};
    for (const char* t : valid) EXPECT_TRUE(mzml::xml::is_date_time(t)) << t;
    for (const char* t : invalid) EXPECT_FALSE(mzml::xml::is_date_time(t)) << t;
}

TEST(XmlFileUri, BytesOutsideTheUnreservedSetArePercentEncoded) {
    EXPECT_EQ(mzml::xml::file_uri("/data/run 7.d/AcqData"), "file:///data/run%207.d/AcqData");
    EXPECT_EQ(mzml::xml::file_uri("/a/\xC3\xA9#?%&\"<"), "file:///a/%C3%A9%23%3F%25%26%22%3C");
    EXPECT_EQ(mzml::xml::file_uri("/x_y-z.~"), "file:///x_y-z.~");
}

TEST(Base64, KnownVectors) {
    const std::vector<TextCase> cases = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        std::string out = "<";
        mzml::append_base64(out, {reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()});
        EXPECT_EQ(out, "<" + c.out);
        EXPECT_EQ(mzml::base64_length(c.in.size()), c.out.size());
    }
}

TEST(Base64, LongInputsCrossTheChunksWithoutSeams) {
    std::vector<std::uint8_t> bytes((3u << 20) * 2 + 5);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::string whole;
    mzml::append_base64(whole, bytes);
    ASSERT_EQ(whole.size(), mzml::base64_length(bytes.size()));
    // Each aligned group of 3 bytes encodes on its own, so any piece must match its slice.
    for (const std::size_t at : {std::size_t{0}, std::size_t{3u << 20}, bytes.size() / 3 * 3 - 3}) {
        const std::size_t n = std::min<std::size_t>(6, bytes.size() - at);
        std::string piece;
        mzml::append_base64(piece, {bytes.data() + at, n});
        EXPECT_EQ(whole.substr(at / 3 * 4, piece.size()), piece) << at;
    }
}

std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> stream, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    uLongf length = size;
    EXPECT_EQ(uncompress(out.data(), &length, stream.data(), stream.size()), Z_OK);
    EXPECT_EQ(length, size);
    return out;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

TEST(PackedArrays, ZlibStreamsInflateToTheLittleEndianValues) {
    std::vector<double> mz;
    std::vector<float> intensity;
    for (int i = 0; i < 5000; ++i) {
        mz.push_back(399.73 + 0.0114 * i + 1e-9 * (i % 7));
        intensity.push_back(i % 9 == 0 ? 0.0f : static_cast<float>(i * 13 % 1000));
    }
    mz.push_back(std::numeric_limits<double>::quiet_NaN());
    intensity.push_back(-0.0f);
    for (const int level : {1, 2, 6}) {
        ArrayEncoder encoder(Compression::Zlib);
        const auto packed = encoder.pack(std::span<const double>(mz), level);
        EXPECT_LT(packed.size(), mz.size() * 8);
        EXPECT_EQ(inflate(packed, mz.size() * 8), bytes_of(mz)) << level;
        const auto packed32 = encoder.pack(std::span<const float>(intensity), level);
        EXPECT_EQ(inflate(packed32, intensity.size() * 4), bytes_of(intensity)) << level;
    }
    ArrayEncoder encoder(Compression::Zlib);
    EXPECT_TRUE(inflate(encoder.pack(std::span<const double>(), 2), 0).empty());
}

TEST(PackedArrays, WithoutCompressionTheBytesAreTheValues) {
    const std::vector<float> values = {1.5f, -2.25f, 0.0f};
    ArrayEncoder encoder(Compression::None);
    const auto packed = encoder.pack(std::span<const float>(values), 2);
    EXPECT_EQ(std::vector<std::uint8_t>(packed.begin(), packed.end()), bytes_of(values));
}

TEST(Sha1, KnownDigests) {
    mzml::Sha1 empty;
    EXPECT_EQ(empty.hex_digest(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    mzml::Sha1 abc;
    abc.update("a");
    abc.update("bc");
    EXPECT_EQ(abc.hex_digest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
