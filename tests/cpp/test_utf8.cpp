// The one UTF-8 decoder: well-formedness and the maximal-subpart rule for replacements.
#include <gtest/gtest.h>

#include <string>

#include "tarnwick/utf8.hpp"

namespace {

struct LossyCase {
    std::string input;
    std::string expected;  // U+FFFD written as "?" below, for readability
    bool valid;
};

std::string with_replacements(std::string text) {
    std::string out;
    for (char c : text) out += c == '?' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    return out;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
    const LossyCase cases[] = {
        {"plain ascii", "plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},    // U+10FFFF, the last code point
        {"a\xE2\x82", "a?", false},                        // cut short: one replacement
        {"\xE2\x82z", "?z", false},
        {"\xC0\x80", "??", false},                         // overlong NUL: C0 begins nothing
        {"\xE0\x80\x80", "???", false},                    // overlong: 80 is no second byte of E0
        {"\xED\xA0\x80", "???", false},                    // a surrogate
        {"\xF4\x90\x80\x80", "????", false},               // past U+10FFFF
        {"\xF0\x9F\x98", "?", false},                      // three bytes of a four-byte form
        {"\x80\xBF", "??", false},                         // stray continuation bytes
        {"\xF8\x88\x80\x80\x80", "?????", false},          // five-byte forms do not exist
        {"\xFF", "?", false},
    };
    for (const LossyCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(tarnwick::utf8::lossy(c.input), with_replacements(c.expected));
        EXPECT_EQ(tarnwick::utf8::is_valid(c.input), c.valid);
    }
}

TEST(Utf8, DecodeGivesTheCodePointAndLength) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const char32_t expected[] = {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'};
    std::size_t i = 0;
    for (char32_t cp : expected) {
        const auto step = tarnwick::utf8::decode(text, i);
        ASSERT_TRUE(step.valid);
        EXPECT_EQ(step.code_point, cp);
        i += step.length;
    }
    EXPECT_EQ(i, text.size());
}

}  // namespace
