// DefaultMassCal.xml: entries, steps, numbers, every refusal, and the real file end to end.
#include <algorithm>
#include <clocale>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/defaultmasscal.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "fenbrook_core/decimal.hpp"
#include "tarnwick_fixture/calfiles.hpp"

namespace {

using tarnwick::raw::CalibrationSource;
using tarnwick::raw::defaultmasscal::DefaultCalibration;
using tarnwick::raw::defaultmasscal::parse_str;
using tarnwick_fixture::CalEntrySpec;
using tarnwick_fixture::DefaultMassCalSpec;

// TARNWICK_TEST_DATA has to expand to a string literal naming the directory that holds magenta.D.
// Only the test on the real file reads it; the others build their documents in memory.
const std::string kData = TARNWICK_TEST_DATA;

// A valid entry: A 0.5, T0 10, range [1, 2], one term (power 0, 0.25).
CalEntrySpec good_entry(std::int32_t id = 1) {
    // The last argument is the ValueUseFlags word. Its only set bit, bit 0, gives power 0 to the
    // first coefficient, which is the third of the eight values because the first two are the
    // range.
    return tarnwick_fixture::cal_entry(id, 0.5, 10.0, {1, 2, 0.25, 0, 0, 0, 0, 0}, 1);
}

// The mark is on by default, so most cases also pass through the skipping of byte-order marks.
// Pass false where the text is embedded in another document or gets its marks by hand.
std::string document(std::vector<CalEntrySpec> entries, bool bom = true) {
    return tarnwick_fixture::defaultmasscal_xml(DefaultMassCalSpec{std::move(entries), bom, "", "", ""});
}

// One good entry with a change applied to it.
std::string changed(const std::function<void(CalEntrySpec&)>& change) {
    // Each call starts from a fresh entry, so one case cannot affect the next. The changes rely on
    // its layout: steps[0] is Traditional with two values, steps[1] is Polynomial with eight, and
    // values[i] carries Number i + 1.
    CalEntrySpec entry = good_entry();
    change(entry);
    return document({entry});
}

// Returns a marker for an accepted document, so that a missing refusal shows up as a plain text
// difference and error() is not called on a success. The kind check is an EXPECT, so the message
// is still returned and compared when the kind is wrong.
std::string parse_message(const std::string& text) {
    const auto r = parse_str(text);
    if (r) return "<success>";
    EXPECT_EQ(r.error().kind(), tarnwick::Error::Kind::Parse);
    return r.error().message();
}

// Each entity repeats the one before it ten times, so lol9 stands for 10^9 copies of "lol", about
// 3 GB once expanded. The refusal has to come at the DOCTYPE itself, before any entity is
// expanded. The XML declaration and its newline take 22 bytes, hence offset 22 in the expected
// message.
const char* const kBillionLaughs =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE lolz [\n"
    " <!ENTITY lol \"lol\">\n"
    " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
    " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
    " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
    " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
    " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
    " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
    "]>\n"
    "<lolz><DefaultCalibration DefaultCalibrationID=\"&lol9;\"/></lolz>\n";

// ---- refusals ------------------------------------------------------------------------------

struct Refusal {
    const char* label;
    // Held as std::string so that a NUL inside the text reaches the parser. The NUL case also
    // passes its length of 8, since construction from a bare literal would stop after the four
    // bytes of "<a/>".
    std::string text;
    std::string message;  // after the "DefaultMassCal.xml: " prefix
};

// Compares whole messages, so wording, quoting and the order of the checks are all pinned. Where a
// case has two defects, the expected message shows which check runs first.
TEST(DefaultMassCalTest, RefusesBadDocumentsWithExactMessages) {
    // Written without a byte-order mark, because offsets count its three bytes: the entity bomb is
    // refused at 22 without a mark and at 25 with one.
    DefaultMassCalSpec with_doctype{{good_entry()}, false, "<!DOCTYPE DefaultMassCalibration>\n", "", ""};
    // Offsets are zero-based bytes into the text as passed. The unclosed document is 24 + 20 = 44
    // bytes long, so offset 43 is its last character.
    const std::vector<Refusal> cases = {
        // The parser's own messages, with the offset in the text.
        {"unclosed element", "<DefaultMassCalibration><DefaultCalibration>", "Start-end tags mismatch at offset 43"},
        {"empty", "", "No document element found at offset 0"},
        {"only byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF", "No document element found at offset 6"},
        {"NUL inside", std::string("<a/>\0<b>", 8), "Invalid NUL character at offset 4"},
        {"billion laughs", kBillionLaughs, "Document type declaration not allowed at offset 22"},
        {"billion laughs after a byte-order mark", std::string("\xEF\xBB\xBF") + kBillionLaughs,
         "Document type declaration not allowed at offset 25"},
        {"declaration in a valid file", tarnwick_fixture::defaultmasscal_xml(with_doctype),
         "Document type declaration not allowed at offset 39"},
        {"declaration inside an element", "<a><!DOCTYPE a></a>",
         "Error parsing document type declaration at offset 3"},

        {"no entries", document({}), "no DefaultCalibration entries"},
        {"entry name is case-sensitive", "<r><defaultCalibration DefaultCalibrationID=\"1\"/></r>",
         "no DefaultCalibration entries"},

        // DefaultCalibrationID: optional sign and digits, untrimmed, within 32 bits.
        {"missing ID", changed([](CalEntrySpec& e) { e.id.reset(); }),
         "DefaultCalibrationID \"\" is not a number"},
        {"ID with a leading blank", changed([](CalEntrySpec& e) { e.id = " 7"; }),
         "DefaultCalibrationID \" 7\" is not a number"},
        {"lone sign", changed([](CalEntrySpec& e) { e.id = "-"; }), "DefaultCalibrationID \"-\" is not a number"},
        {"ID past 32 bits", changed([](CalEntrySpec& e) { e.id = "2147483648"; }),
         "DefaultCalibrationID \"2147483648\" is not a number"},
        {"ID below 32 bits", changed([](CalEntrySpec& e) { e.id = "-2147483649"; }),
         "DefaultCalibrationID \"-2147483649\" is not a number"},
        {"ID with a tab (normalised to a blank by XML)", changed([](CalEntrySpec& e) { e.id = "1\t"; }),
         "DefaultCalibrationID \"1 \" is not a number"},
        {"ID with a quote and a backslash", changed([](CalEntrySpec& e) { e.id = "&quot;\\"; }),
         "DefaultCalibrationID \"\\\"\\\\\" is not a number"},
        {"duplicate ID", document({good_entry(3), good_entry(4), good_entry(3)}), "duplicate DefaultCalibrationID 3"},

        // Missing children and texts.
        {"no formula", changed([](CalEntrySpec& e) { e.steps[1].formula.reset(); }),
         "<Step> has no <CalibrationFormula>"},
        {"empty ValueUseFlags", changed([](CalEntrySpec& e) { e.steps[0].flags = ""; }),
         "<Step> has no <ValueUseFlags>"},
        {"ValueUseFlags led by a comment", changed([](CalEntrySpec& e) { e.steps[0].flags = "<!--x-->5"; }),
         "<Step> has no <ValueUseFlags>"},
        {"ValueUseFlags holding an element", changed([](CalEntrySpec& e) { e.steps[0].flags = "<b>0</b>"; }),
         "<Step> has no <ValueUseFlags>"},
        {"no NumberOfCoefficients", changed([](CalEntrySpec& e) { e.steps[0].count.reset(); }),
         "<Step> has no <NumberOfCoefficients>"},
        {"prefixed step keeps its local name in the message",
         "<r xmlns:m=\"urn:x\"><DefaultCalibration DefaultCalibrationID=\"1\"><m:Step/></DefaultCalibration></r>",
         "<Step> has no <CalibrationFormula>"},
        {"no Values", changed([](CalEntrySpec& e) { e.steps[1].has_values = false; }),
         "Polynomial step has no <Values>"},

        // Unsigned numbers: optional "+", digits, within range; texts of elements trimmed first.
        {"blank ValueUseFlags", changed([](CalEntrySpec& e) { e.steps[0].flags = " \n "; }),
         "ValueUseFlags \"\" is not a number"},
        {"unused ValueUseFlags still checked", changed([](CalEntrySpec& e) { e.steps[0].flags = "none"; }),
         "ValueUseFlags \"none\" is not a number"},
        {"negative ValueUseFlags", changed([](CalEntrySpec& e) { e.steps[1].flags = "-1"; }),
         "ValueUseFlags \"-1\" is not a number"},
        {"ValueUseFlags past 32 bits", changed([](CalEntrySpec& e) { e.steps[1].flags = "4294967296"; }),
         "ValueUseFlags \"4294967296\" is not a number"},
        {"count in words", changed([](CalEntrySpec& e) { e.steps[0].count = "two"; }),
         "NumberOfCoefficients \"two\" is not a number"},
        {"count past 64 bits", changed([](CalEntrySpec& e) { e.steps[0].count = "18446744073709551616"; }),
         "NumberOfCoefficients \"18446744073709551616\" is not a number"},
        {"missing Number", changed([](CalEntrySpec& e) { e.steps[0].values[1].number.reset(); }),
         "Value Number \"\" is not a number"},
        {"Number is not trimmed", changed([](CalEntrySpec& e) { e.steps[0].values[1].number = " 2"; }),
         "Value Number \" 2\" is not a number"},
        {"Number 0", changed([](CalEntrySpec& e) { e.steps[0].values[1].number = "0"; }),
         "Traditional Value Number 0 out of range"},
        {"Number beyond the count", changed([](CalEntrySpec& e) { e.steps[1].values[7].number = "+9"; }),
         "Polynomial Value Number 9 out of range"},

        // Values.
        {"value in words", changed([](CalEntrySpec& e) { e.steps[0].values[0].text = " abc\t"; }),
         "Value \"abc\" is not a number"},
        {"value without text", changed([](CalEntrySpec& e) { e.steps[0].values[0].text = "<!--A-->0.5"; }),
         "Value \"\" is not a number"},
        {"empty value", changed([](CalEntrySpec& e) { e.steps[0].values[0].text = ""; }),
         "Value \"\" is not a number"},
        {"inner tab", changed([](CalEntrySpec& e) { e.steps[0].values[0].text = "1\t5"; }),
         "Value \"1\\t5\" is not a number"},
        {"missing value", changed([](CalEntrySpec& e) { e.steps[1].values.erase(e.steps[1].values.begin() + 4); }),
         "Polynomial Value 5 missing"},
        {"huge count, first hole reported",
         changed([](CalEntrySpec& e) { e.steps[1].count = "18446744073709551615"; }),
         "Polynomial Value 9 missing"},
        {"huge count, hole inside", changed([](CalEntrySpec& e) {
             // The count fits in 64 bits and Number 99999999999 is within it, so the first fault
             // is the hole at 3. One eight-byte slot per counted value would take about 800 GB, so
             // the parser must find the hole without storage sized by the count.
             e.steps[0].count = "99999999999";
             e.steps[0].values.push_back({"99999999999", "1"});
         }),
         "Traditional Value 3 missing"},
        {"step failure ends the parse", document({good_entry(1), good_entry(2), [] {
                                                       // The two good entries before this one do not
                                                       // survive: a bad step anywhere turns the whole
                                                       // result into an error, with no partial list.
                                                       CalEntrySpec e = good_entry(3);
                                                       e.steps[1].values[0].text = "x";
                                                       return e;
                                                   }()}),
         "Value \"x\" is not a number"},

        // Steps of an entry.
        {"traditional in lower case", changed([](CalEntrySpec& e) { e.steps[0].formula = "traditional"; }),
         "calibration 1 has no Traditional step"},
        {"no Polynomial step", changed([](CalEntrySpec& e) { e.steps.pop_back(); }),
         "calibration 1 has no Polynomial step"},
        {"two Traditional steps", changed([](CalEntrySpec& e) { e.steps.push_back(e.steps[0]); }),
         "calibration 1 has several Traditional steps"},
        {"three Traditional values", changed([](CalEntrySpec& e) {
             // Count and values have to grow together. With the count alone raised to 3, the step
             // would already fail with "Traditional Value 3 missing" and the check for exactly two
             // values would not be reached.
             e.steps[0].count = "3";
             e.steps[0].values.push_back({"3", "0"});
         }),
         "calibration 1 Traditional step has 3 values, expected 2"},
        {"six Polynomial values", changed([](CalEntrySpec& e) {
             // Lowering the count alone would leave Numbers 7 and 8 beyond it and bring the "out
             // of range" message instead, so the values are cut to six as well.
             e.steps[1].count = "6";
             e.steps[1].values.resize(6);
         }),
         "calibration 1 Polynomial step has 6 values, expected 8"},
        {"unsupported third step", changed([](CalEntrySpec& e) {
             // A copy of a valid step parses without complaint, which leaves its formula name as
             // the only fault. The blanks around Linear are trimmed before the name is put in the
             // message.
             e.steps.push_back(e.steps[0]);
             e.steps.back().formula = " Linear ";
         }),
         "calibration 1 has unsupported Linear step"},
        {"missing Polynomial reported before an unsupported step", changed([](CalEntrySpec& e) {
             // Renaming the step makes two faults at once, an unsupported step and a missing
             // Polynomial one. The missing step is the one reported.
             e.steps[1].formula = "Cubic";
         }),
         "calibration 1 has no Polynomial step"},
        {"value count checked before an unsupported step", changed([](CalEntrySpec& e) {
             // The insertion moves the old steps up by one: index 0 becomes the Cubic step and
             // index 1 is now the Traditional one, which the lines below shorten to a single
             // value.
             e.steps.insert(e.steps.begin(), e.steps[0]);
             e.steps[0].formula = "Cubic";
             e.steps[1].count = "1";
             e.steps[1].values.pop_back();
         }),
         "calibration 1 Traditional step has 1 values, expected 2"},
        {"negative ID in step messages", changed([](CalEntrySpec& e) {
             // With no steps at all, both required ones are missing and Traditional is named
             // first. The sign of the ID is kept in the message.
             e.id = "-7";
             e.steps.clear();
         }),
         "calibration -7 has no Traditional step"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        // The prefix is added here once, so the table holds only the part that differs between
        // cases.
        EXPECT_EQ(parse_message(c.text), "DefaultMassCal.xml: " + c.message);
    }
}

// ---- accepted documents ---------------------------------------------------------------------

TEST(DefaultMassCalTest, ByteOrderMarksAreSkipped) {
    // Built without a mark, so the loop below controls exactly how many are put in front: one,
    // then three.
    const std::string plain = document({good_entry(1), good_entry(2)}, false);
    const auto expected = parse_str(plain);
    ASSERT_TRUE(expected.has_value()) << expected.error().message();
    ASSERT_EQ(expected->size(), 2u);
    for (const std::string& text : {"\xEF\xBB\xBF" + plain, "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" + plain}) {
        const auto r = parse_str(text);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // Compares whole entries with the parse of the unmarked text. This works because the
        // entries hold no NaN, which would compare unequal to itself.
        EXPECT_EQ(*r, *expected);
    }
}

TEST(DefaultMassCalTest, ReadsIdsAndValuesAsWritten) {
    struct IdCase {
        const char* text;
        std::int32_t id;
    };
    // The last two are the ends of the 32-bit range; the refusals test the numbers just outside,
    // 2147483648 and -2147483649. Leading zeros do not switch to octal or cause a refusal.
    for (const IdCase& c : {IdCase{"+7", 7}, IdCase{"-7", -7}, IdCase{"007", 7}, IdCase{"2147483647", 2147483647},
                            IdCase{"-2147483648", std::numeric_limits<std::int32_t>::min()}}) {
        SCOPED_TRACE(c.text);
        const auto r = parse_str(changed([&](CalEntrySpec& e) { e.id = c.text; }));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->at(0).id, c.id);
    }

    // Value texts, as A of the Traditional step: trimmed, then a decimal number or inf / nan.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct ValueCase {
        const char* text;
        double value;  // NaN: any NaN
    };
    // Too large a number becomes infinity and too small a one becomes zero with its sign kept:
    // -0.00001e-330 is -1e-335, below the smallest subnormal, so it gives -0.0. This is more
    // lenient than parse_double, tested further down, which reports such texts as out of range and
    // rejects a leading "+", "inf" and "nan".
    const std::vector<ValueCase> values = {
        {"1e3", 1000.0},
        {"+1.5E+2", 150.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"-0", -0.0},
        {"-1.59817794359326E-06", -1.59817794359326E-06},
        {"0.1", 0.1},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"-0.00001e-330", -0.0},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"+INF", kInf},
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {" \n\t 2.5 \r\n", 2.5},
        {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA9" "3.25\xE2\x80\x8A\xC2\x85", 3.25},  // Unicode white space
        {"<![CDATA[ 6.5 ]]>", 6.5},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(c.text);
        const auto r = parse_str(changed([&](CalEntrySpec& e) { e.steps[0].values[0].text = c.text; }));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        const double a = r->at(0).a;
        // NaN is unequal to itself, so it needs its own check. The rest are compared by bits,
        // because == would accept 0.0 where -0.0 is expected.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(a));
        else
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(c.value)) << a;
    }

    // Refused spellings.
    for (const char* text : {"1e", "e5", ".", "--1", "0x10", "1,5", "nan(1)", "in f", "infinit", "1.5.2",
                             "\xE2\x80\x8B" "1"}) {  // U+200B is not white space
        SCOPED_TRACE(text);
        const std::string message =
            parse_message(changed([&](CalEntrySpec& e) { e.steps[0].values[0].text = text; }));
        // Only the two ends of the message are checked, which leaves open how the refused text is
        // shown between the quotes, for example the invisible U+200B.
        EXPECT_TRUE(message.starts_with("DefaultMassCal.xml: Value \"")) << message;
        EXPECT_TRUE(message.ends_with("\" is not a number")) << message;
    }
}

TEST(DefaultMassCalTest, SlotsFillByNumberAndTextsAreTrimmed) {
    CalEntrySpec entry = good_entry(5);
    entry.steps[0].formula = "\n   Traditional\t ";
    entry.steps[0].flags = " +0 ";
    entry.steps[0].count = "\n2\n";
    entry.steps[0].values = {{"2", "10"}, {"1", "99"}, {"1", "0.5"}};  // any order; last one wins
    // Flags 5 is binary 101, so the first coefficient (Number 3) belongs to power 0 and the second
    // (Number 4) to power 2.
    entry.steps[1] = tarnwick_fixture::polynomial_step(5, {1, 2, 0.25, 0, 0, 0, 0, 0});
    // After the reversal values[i] carries Number 8 - i, which is why the edits below address
    // Number 4 as index 4, Number 6 as index 2 and Number 8 as index 0.
    std::reverse(entry.steps[1].values.begin(), entry.steps[1].values.end());
    entry.steps[1].values[4].text = "-0.125";  // Number 4: c1, the power-2 coefficient
    entry.steps[1].values[2].text = "7";  // Number 6: replaced by the later duplicate
    entry.steps[1].values.push_back({"6", "0"});
    // The literal is split because a hex escape takes in every hex digit that follows: "\x830"
    // would be read as one escape that does not fit in a char.
    entry.steps[1].values[0].text = "\xE2\x80\x83" "0";  // Number 8 behind an em space
    // The unknown element and the second ValueUseFlags must both be passed over. If "bad" were
    // read, the parse would fail just as "none" does among the refusals, and the flags would not
    // come out as 5.
    entry.steps[1].extra = "        <Weighting>0</Weighting>\n        <ValueUseFlags>bad</ValueUseFlags>\n";
    // Has to stay after the edits above, which address the steps by index.
    std::swap(entry.steps[0], entry.steps[1]);  // step order does not matter
    // Step0 tests that element names are matched whole. Taken for a Step, this empty element would
    // be refused for having no CalibrationFormula.
    entry.extra = "      <!-- comment --><?pi x?><Step0/>\n";

    const auto r = parse_str(document({entry}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    const DefaultCalibration& cal = r->front();
    EXPECT_EQ(cal.id, 5);
    EXPECT_EQ(cal.a, 0.5);
    EXPECT_EQ(cal.t0, 10.0);
    EXPECT_EQ(cal.polynomial_values, (std::array<double, 8>{1, 2, 0.25, -0.125, 0, 0, 0, 0}));
    EXPECT_EQ(cal.value_use_flags, 5u);
}

// The <DefaultCalibration> element of one entry as the fixture writer shapes it.
std::string entry_xml(const CalEntrySpec& entry) {
    // With a single entry in the document, the first closing tag found is the one that belongs to
    // the first opening tag. The mark is left off to give plain text for embedding.
    const std::string text = document({entry}, false);
    const std::size_t begin = text.find("<DefaultCalibration ");
    const std::string close = "</DefaultCalibration>";
    // The length runs from the opening tag to the end of the closing tag, so the result is a
    // complete element that can be nested in another document or stand alone as its root.
    return text.substr(begin, text.find(close) + close.size() - begin);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text. That matters when the replacement contains the
    // pattern, as "cal:DefaultCalibration" does; searching again from the same place would not
    // end. The pattern must not be empty, since an empty one matches everywhere.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(DefaultMassCalTest, FindsEntriesAtAnyDepthInDocumentOrderByLocalName) {
    // The replacement also hits the start of the attribute name and turns it into
    // cal:DefaultCalibrationID. Getting ID 10 back therefore shows that the attribute, like the
    // elements, is found by its local name.
    std::string prefixed = replace_all(entry_xml(good_entry(10)), "DefaultCalibration", "cal:DefaultCalibration");
    // Opening and closing tags need separate passes, because "<Step" does not occur in "</Step".
    prefixed = replace_all(replace_all(prefixed, "<Step", "<cal:Step"), "</Step", "</cal:Step");
    // The entries sit directly under the root, three levels further down in a/b/c, in a, and under
    // the root again. Their IDs are in no sorted order, so 10, 30, 20, -4 can only come from the
    // order in the document.
    const std::string text = "<cal:Root xmlns:cal=\"urn:cal\">" + prefixed + "<a><b><c>" +
                             entry_xml(good_entry(30)) + "</c></b>" + entry_xml(good_entry(20)) +
                             "</a>" + entry_xml(good_entry(-4)) + "</cal:Root>";
    const auto r = parse_str(text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::int32_t> ids;
    for (const DefaultCalibration& c : *r) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{10, 30, 20, -4}));

    // The root element itself counts, whatever the document is otherwise called.
    const auto root = parse_str(entry_xml(good_entry(8)));
    ASSERT_TRUE(root.has_value()) << root.error().message();
    EXPECT_EQ(root->at(0).id, 8);
}

// Parsing accepts numbers that are well formed but useless as a calibration; to_tof() is where
// they are refused. The first three entries each break one of its rules and the fourth passes.
TEST(DefaultMassCalTest, ToTofPassesCalibrationChecksOn) {
    CalEntrySpec zero_a = good_entry(1);
    zero_a.steps[0].values[0].text = "0";
    CalEntrySpec nan_coefficient = good_entry(2);
    nan_coefficient.steps[1].values[7].text = "nan";
    CalEntrySpec stray = good_entry(3);
    // With no bit set there is no power for the coefficient 0.25, so the conversion refuses it.
    stray.steps[1].flags = "0";
    const auto r = parse_str(document({zero_a, nan_coefficient, stray, good_entry(4)}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ(r->at(0).to_tof().error().message(), "invalid Traditional calibration coefficients A=0, T0=10");
    EXPECT_EQ(r->at(1).to_tof().error().message(),
              "Polynomial calibration step has a non-finite value: [1.0, 2.0, 0.25, 0.0, 0.0, 0.0, 0.0, NaN]");
    EXPECT_EQ(r->at(2).to_tof().error().message(), "Polynomial coefficient 0.25 has no power in ValueUseFlags 0");

    const auto cal = r->at(3).to_tof();
    ASSERT_TRUE(cal.has_value()) << cal.error().message();
    EXPECT_EQ(cal->source(), CalibrationSource::DefaultMassCal);
    EXPECT_EQ(cal->a(), 0.5);
    EXPECT_EQ(cal->t0(), 10.0);
    // Flags 1 offers a single power, which 0.25 takes. The five zero coefficients have no bit of
    // their own, yet they cause no error and add no term.
    EXPECT_EQ(cal->polynomial().terms, (std::vector<std::pair<std::uint32_t, double>>{{0, 0.25}}));
}

// ---- the real file --------------------------------------------------------------------------

TEST(DefaultMassCalTest, RealFileCalibratesTheFirstScansBasePeak) {
    const std::string acq = kData + "/magenta.D/AcqData";
    const auto text = tarnwick::raw::read_text_file(acq + "/DefaultMassCal.xml");
    ASSERT_TRUE(text.has_value()) << text.error().display();
    // Makes sure the file reader hands the byte-order mark on, so that the parse below has to skip
    // it.
    ASSERT_TRUE(text->starts_with("\xEF\xBB\xBF"));
    const auto entries = parse_str(*text);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(entries->at(0).id, 1);
    // Exact comparison is sound here: the text in the file and the literal in the test are both
    // rounded to the nearest double.
    EXPECT_EQ(entries->at(0).a, 0.00057253);
    EXPECT_EQ(entries->at(0).t0, 1011.13);
    EXPECT_EQ(entries->at(0).value_use_flags, 0u);
    const DefaultCalibration& second = entries->at(1);
    EXPECT_EQ(second.id, 2);
    EXPECT_EQ(second.a, 0.000572828777461133);
    EXPECT_EQ(second.t0, 1017.4063219081);
    EXPECT_EQ(second.polynomial_values,
              (std::array<double, 8>{19573.4992527375, 93949.2315149798, 0.0194084226842458,
                                     -1.59817794359326E-06, 3.21261224707076E-11, -3.5241336728705E-21,
                                     2.07715767354812E-50, -1.99149674726875E-55}));
    // 3095 = 2048 + 1024 + 16 + 4 + 2 + 1, so bits 0, 1, 2, 4, 10 and 11 are set. Those are the
    // six powers expected below, one for each coefficient after the two range values.
    EXPECT_EQ(second.value_use_flags, 3095u);

    const auto cal = second.to_tof();
    ASSERT_TRUE(cal.has_value()) << cal.error().message();
    std::vector<std::uint32_t> powers;
    for (const auto& [power, coefficient] : cal->polynomial().terms) powers.push_back(power);
    EXPECT_EQ(powers, (std::vector<std::uint32_t>{0, 1, 2, 4, 10, 11}));

    // The fixture writer's typical entries are this file's entries.
    const auto fixture = parse_str(tarnwick_fixture::defaultmasscal_xml(
        DefaultMassCalSpec{tarnwick_fixture::typical_cal_entries(), true, "", "", ""}));
    ASSERT_TRUE(fixture.has_value()) << fixture.error().message();
    // Ties the fixture to the real data: if the writer's typical entries drift from the file, this
    // fails.
    EXPECT_EQ(*fixture, *entries);

    // The first scan's axis: x0 and dx lead its profile block. The point whose m/z lies closest
    // to the recorded base peak must be that base peak.
    const auto scans = tarnwick::raw::MSScan::from_path(acq + "/MSScan.bin");
    ASSERT_TRUE(scans.has_value()) << scans.error().display();
    const tarnwick::raw::ScanRecord& first = scans->records.at(0);
    ASSERT_TRUE(first.profile_params.has_value());
    ASSERT_TRUE(first.base_peak_mz.has_value());
    // Sixteen bytes are two little-endian doubles, x0 in the first eight and dx in the next eight,
    // at the offset the scan record gives for its profile.
    const auto header = tarnwick::raw::read_bytes(acq + "/MSProfile.bin", first.profile_params->offset, 16);
    ASSERT_TRUE(header.has_value()) << header.error().display();
    const double x0 = tarnwick::raw::load_le<double>(header->data());
    const double dx = tarnwick::raw::load_le<double>(header->data() + 8);
    // NaN stands for "no point yet". If the scan had no points it would stay NaN and both checks
    // at the end would fail.
    double best = std::numeric_limits<double>::quiet_NaN();
    for (std::uint32_t i = 0; i < first.profile_params->point_count; ++i) {
        // Point i lies at x0 + i * dx on the recorded axis, and the calibration turns that
        // position into an m/z.
        const double mz = cal->mz(static_cast<double>(i) * dx + x0);
        // The isnan test is needed for the first point, since each comparison with NaN is false
        // and best would otherwise never be replaced. On a tie the earlier point stays.
        if (std::isnan(best) || std::fabs(mz - *first.base_peak_mz) < std::fabs(best - *first.base_peak_mz))
            best = mz;
    }
    // The constant is written to five decimals and so gets the wider tolerance. The recorded base
    // peak has more digits and is held to 1e-6.
    EXPECT_NEAR(best, 734.50495, 1e-5);
    EXPECT_NEAR(best, *first.base_peak_mz, 1e-6);
}

// ---- Decimal texts to doubles, the same bits with libstdc++ and libc++ ------------------------------

TEST(ParseDouble, GivesTheNearestDoubleOrSaysWhyNot) {
    struct Case {
        const char* text;
        std::errc ec;
        std::uint64_t bits;  // of the value, when ec is success
    };
    // The edges are chosen around rounding. 4.9e-324 rounds to the smallest subnormal, bits 1,
    // while 2e-324 is less than half of it and would round to zero, so it is out of range. The
    // long 0.1 is the exact value of that double plus a tiny tail, which must not move the result.
    // A zero with a huge exponent is still plain zero.
    const Case cases[] = {
        {"123.456", std::errc{}, 0x405edd2f1a9fbe77},
        {"0.1", std::errc{}, 0x3fb999999999999a},
        {".5", std::errc{}, 0x3fe0000000000000},
        {"5.", std::errc{}, 0x4014000000000000},
        {"-0.0", std::errc{}, 0x8000000000000000},
        {"1E3", std::errc{}, 0x408f400000000000},
        {"0e999999", std::errc{}, 0},
        {"1.7976931348623157e308", std::errc{}, 0x7fefffffffffffff},
        {"2.2250738585072011e-308", std::errc{}, 0x000fffffffffffff},  // subnormal: kept
        {"4.9e-324", std::errc{}, 1},
        {"0.1000000000000000055511151231257827021181583404541015625000000000000000000001", std::errc{},
         0x3fb999999999999a},
        {"1.7976931348623159e308", std::errc::result_out_of_range, 0},
        {"1e400", std::errc::result_out_of_range, 0},
        {"2e-324", std::errc::result_out_of_range, 0},
        {"-1e-400", std::errc::result_out_of_range, 0},
        {"", std::errc::invalid_argument, 0},
        {".", std::errc::invalid_argument, 0},
        {"+1", std::errc::invalid_argument, 0},
        {"0x10", std::errc::invalid_argument, 0},
        {"inf", std::errc::invalid_argument, 0},
        {"nan", std::errc::invalid_argument, 0},
        {" 1", std::errc::invalid_argument, 0},
        {"1 ", std::errc::invalid_argument, 0},
        {"1e", std::errc::invalid_argument, 0},
        {"1e+", std::errc::invalid_argument, 0},
        {"1,5", std::errc::invalid_argument, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 42 is the result of none of the cases, so finding it unchanged after a failure shows
        // that the output was not written.
        double value = 42.0;
        EXPECT_EQ(fenbrook_core::parse_double(c.text, value), c.ec);
        if (c.ec == std::errc{})
            EXPECT_EQ(std::bit_cast<std::uint64_t>(value), c.bits);
        else
            EXPECT_EQ(value, 42.0);
    }
}

TEST(ParseDouble, ThePointIsAPointInAnyLocale) {
    // A process whose numbers are written with a decimal comma, where such a locale is installed.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because a later setlocale call may overwrite the string it returned.
    const std::string saved = previous ? previous : "C";
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"}) {
        // setlocale returns null and changes nothing when a locale is not installed, so the loop
        // stops at the first one available. C.UTF-8 uses a decimal point, so with that one, or
        // with none, the test passes without exercising a comma.
        if (std::setlocale(LC_NUMERIC, name)) break;
    }
    double value = 0.0;
    EXPECT_EQ(fenbrook_core::parse_double("1.5", value), std::errc{});
    EXPECT_EQ(value, 1.5);
    // A parser that followed the locale would read this as 1.5 under a German or French one.
    EXPECT_EQ(fenbrook_core::parse_double("1,5", value), std::errc::invalid_argument);
    // The locale belongs to the whole process, so it has to be put back for the tests that follow.
    // The checks above are EXPECTs, which do not return early, so a failure still reaches this
    // line.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
