// Number and text formatting shared by every message of the library.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/text.hpp"

namespace {

using tarnwick::cat;
using tarnwick::float_list;
using tarnwick::float_text;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string list_of(double value) {
    const double one[] = {value};
    std::string s = float_list(one);
    return s.substr(1, s.size() - 2);  // without the brackets
}

struct FloatCase {
    double value;
    std::string text;  // float_text
    std::string list;  // the element inside float_list
};

TEST(FloatFormatting, Table) {
    const std::string tiny = "0." + std::string(323, '0') + "5";
    const std::vector<FloatCase> cases = {
        {2.0, "2", "2.0"},
        {0.25, "0.25", "0.25"},
        {0.1, "0.1", "0.1"},
        {-1.5, "-1.5", "-1.5"},
        {1e-5, "0.00001", "1e-5"},
        {1e-7, "0.0000001", "1e-7"},
        {-1e-7, "-0.0000001", "-1e-7"},
        {0.0001, "0.0001", "0.0001"},
        {0.00009, "0.00009", "9e-5"},
        {std::nextafter(0.0001, 0.0), "0.00009999999999999999", "9.999999999999999e-5"},
        {1e15, "1000000000000000", "1000000000000000.0"},
        {std::nextafter(1e16, 0.0), "9999999999999998", "9999999999999998.0"},
        {1e16, "10000000000000000", "1e16"},
        {123456789012345680000.0, "123456789012345680000", "1.2345678901234568e20"},
        {1.5e300, "15" + std::string(299, '0'), "1.5e300"},
        {5e-324, tiny, "5e-324"},
        {0.0, "0", "0.0"},
        {-0.0, "-0", "-0.0"},
        {kNaN, "NaN", "NaN"},
        {-kNaN, "NaN", "NaN"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
        {734.5049469171407, "734.5049469171407", "734.5049469171407"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(float_text(c.value), c.text);
        EXPECT_EQ(list_of(c.value), c.list);
    }
}

TEST(FloatFormatting, ListBracketsAndSeparators) {
    EXPECT_EQ(float_list(std::vector<double>{}), "[]");
    EXPECT_EQ(float_list(std::vector<double>{2.0, 1e-7, 1e16, kNaN}), "[2.0, 1e-7, 1e16, NaN]");
}

// Every finite double reads back bit for bit from both forms; only the list uses exponents,
// and exactly for magnitudes below 1e-4 or from 1e16 on.
TEST(FloatFormatting, RoundTripsOverRandomBitPatterns) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        const double value = std::bit_cast<double>(rng());
        if (!std::isfinite(value)) continue;
        const std::string text = float_text(value);
        const std::string element = list_of(value);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)),
                  std::bit_cast<std::uint64_t>(value)) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(element.c_str(), nullptr)),
                  std::bit_cast<std::uint64_t>(value)) << element;
        const double magnitude = std::fabs(value);
        const bool exponent = magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16);
        ASSERT_EQ(element.find('e') != std::string::npos, exponent) << element;
        if (!exponent) {
            ASSERT_NE(element.find('.'), std::string::npos) << element;
        }
    }
}

struct QuotedCase {
    std::string input;
    std::string output;
};

TEST(Quoted, Table) {
    const std::vector<QuotedCase> cases = {
        {"", R"("")"},
        {"abc it's", R"("abc it's")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
        {"\x7f", R"("\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // é is printable and stays
        {"\xc2\x85", R"("\u{85}")"},                    // C1 control U+0085
        {"\xc2\x9f", R"("\u{9f}")"},                    // last C1 control
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},  // € and an emoji
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(tarnwick::quoted(c.input), c.output);
    }
}

// Texts from files can hold anything; bytes that are not UTF-8 are shown by value so that the
// result is always valid UTF-8.
TEST(Quoted, InvalidUtf8BytesAreEscaped) {
    const std::vector<QuotedCase> cases = {
        {"\xff", R"("\u{ff}")"},
        {"a\xc3", R"("a\u{c3}")"},                    // truncated sequence at the end
        {"\x80", R"("\u{80}")"},                      // stray continuation byte
        {"\xc3(", R"("\u{c3}(")"},                    // lead byte without continuation
        {"\xf8\x88\x80\x80\x80", R"("\u{f8}\u{88}\u{80}\u{80}\u{80}")"},  // no 5-byte forms
        {"\xc0\x80", R"("\u{c0}\u{80}")"},            // overlong NUL
        {"\xed\xa0\x80", R"("\u{ed}\u{a0}\u{80}")"},  // surrogate U+D800
        {"\xf4\x90\x80\x80", R"("\u{f4}\u{90}\u{80}\u{80}")"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(tarnwick::quoted(c.input), c.output);
    }
}

TEST(Cat, TextsAndIntegersInDecimal) {
    const std::string owned = "owned";
    const std::string_view view = "view";
    EXPECT_EQ(cat("a", 1, ' ', -2, ' ', std::numeric_limits<std::uint64_t>::max(), ' ',
                  std::numeric_limits<std::int64_t>::min(), ' ', std::uint8_t{200}, ' ',
                  std::int16_t{-7}, owned, view),
              "a1 -2 18446744073709551615 -9223372036854775808 200 -7ownedview");
    EXPECT_EQ(cat(), "");
}

}  // namespace
