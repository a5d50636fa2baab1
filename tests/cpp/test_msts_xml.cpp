// The two ICP-MS channel descriptions: MSTS_XAddition.xml (scan type and masses per channel
// value and time segment) and MSTS_XSpecific.xml (channels and elements), read from silver.D's
// own files, generated ones, and damaged or hostile ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/raw/msts_xaddition.hpp"
#include "tarnwick/raw/msts_xspecific.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick_fixture/icp.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
using namespace tarnwick_fixture;

const fs::path kSilver = fs::path(TARNWICK_TEST_DATA) / "silver.D";

std::string silver_text(const fs::path& relative) { return raw::read_text_file(kSilver / relative).value(); }

std::string addition(const std::string& body) {
    return "<ArrayOfMSTS_XAddition>" + body + "</ArrayOfMSTS_XAddition>";
}
std::string entry(const std::string& index, const std::string& product, const std::string& precursor = "") {
    return "<MSTS_XAddition_IndexedMasses><Index>" + index + "</Index>" +
           (precursor.empty() ? "" : "<PrecursorIonMZ>" + precursor + "</PrecursorIonMZ>") + "<ProductIonMZ>" +
           product + "</ProductIonMZ></MSTS_XAddition_IndexedMasses>";
}
std::string segment(const std::string& attributes, const std::string& scan_type, const std::string& entries) {
    return "<MSTS_XAddition" + attributes + "><ScanType>" + scan_type + "</ScanType><IndexedMasses>" + entries +
           "</IndexedMasses></MSTS_XAddition>";
}

TEST(MstsXAddition, ReadsEachSegmentsScanTypeAndMassesByIndex) {
    using raw::msts_xaddition::Segment;
    struct Case {
        const char* label;
        std::string text;
        std::vector<Segment> expected;
    };
    const std::vector<Case> cases = {
        {"silver.D's own file", silver_text("MSTS_XAddition.xml"),
         {{1, "SingleQuad", {{1, 12.0, 12.0}, {2, 13.0, 13.0}}}}},
        {"two segments; indices sorted; a missing or zero precursor is none",
         addition(segment(" TimeSegmentID=\"2\"", "MS_MS", entry("7", "48", "32") + entry("3", "47.5", "31.25")) +
                  segment(" TimeSegmentID=\"1\"", " SingleQuad \n", entry("1", "56") + entry("2", "57", "0"))),
         {{2, "MS_MS", {{3, 47.5, 31.25}, {7, 48.0, 32.0}}}, {1, "SingleQuad", {{1, 56.0, {}}, {2, 57.0, {}}}}}},
        {"a segment without TimeSegmentID, no ScanType, no masses",
         addition("<MSTS_XAddition><IndexedMasses/></MSTS_XAddition>"), {{std::nullopt, "", {}}}},
        {"numbers with signs, exponents and white space; other elements ignored",
         addition(segment(" TimeSegmentID=\"+3\"", "SingleQuad",
                          "<Other/>" + entry(" +16777216 ", "1.2e2", "\n120.\n"))),
         {{3, "SingleQuad", {{16777216, 120.0, 120.0}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = raw::msts_xaddition::parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error().display();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(MstsXAddition, RefusesWhatMakesAMassUncertainNamingThePlace) {
    const std::string one = " TimeSegmentID=\"1\"";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<ArrayOfMSTS_XAddition><MSTS_XAddition>", "MSTS_XAddition.xml: "},  // the parser's message follows
        {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + addition(segment(one, "&e;", "")),
         "MSTS_XAddition.xml: Document type declaration not allowed at offset 0"},
        {addition(segment(one, "SingleQuad", "")) + std::string(1, '\0'),
         "MSTS_XAddition.xml: Invalid NUL character at offset"},
        {"<IonRecords/>", "MSTS_XAddition.xml: the root element <IonRecords> is not <ArrayOfMSTS_XAddition>"},
        {addition(""), "MSTS_XAddition.xml: there is no <MSTS_XAddition> element"},
        {addition(segment(" TimeSegmentID=\"one\"", "SingleQuad", "")),
         "MSTS_XAddition.xml: <MSTS_XAddition> has TimeSegmentID \"one\", which is not a whole number"},
        {addition(segment(one, "SingleQuad", "") + segment(one, "MS_MS", "")),
         "MSTS_XAddition.xml: time segment 1 is described twice"},
        {addition(segment("", "SingleQuad", "") + segment("", "MS_MS", "")),
         "MSTS_XAddition.xml: two <MSTS_XAddition> elements have no TimeSegmentID"},
        {addition(segment(one, "SingleQuad", entry("1", "12") + "<MSTS_XAddition_IndexedMasses><ProductIonMZ>13"
                                                               "</ProductIonMZ></MSTS_XAddition_IndexedMasses>")),
         "MSTS_XAddition.xml: time segment 1, <MSTS_XAddition_IndexedMasses> 2 has no <Index>"},
        {addition(segment(one, "SingleQuad", entry("1.5", "12"))),
         "MSTS_XAddition.xml: time segment 1, <MSTS_XAddition_IndexedMasses> 1: Index \"1.5\" is not a whole "
         "number from 0 to 16777216"},
        {addition(segment(one, "SingleQuad", entry("-1", "12"))), "Index \"-1\" is not a whole number"},
        {addition(segment(one, "SingleQuad", entry("16777217", "12"))), "Index \"16777217\" is not a whole number"},
        {addition(segment(one, "SingleQuad", entry("1", "twelve"))),
         "MSTS_XAddition.xml: time segment 1, <MSTS_XAddition_IndexedMasses> 1: ProductIonMZ \"twelve\" is not a "
         "positive number"},
        {addition(segment(one, "SingleQuad", entry("1", "0"))), "ProductIonMZ \"0\" is not a positive number"},
        {addition(segment(one, "SingleQuad", entry("1", "nan"))), "ProductIonMZ \"nan\" is not a positive number"},
        {addition(segment(one, "SingleQuad", entry("1", "inf"))), "ProductIonMZ \"inf\" is not a positive number"},
        {addition(segment(one, "SingleQuad", entry("1", "1e999"))), "ProductIonMZ \"1e999\" is not a positive number"},
        {addition(segment(one, "SingleQuad", entry("1", "+-12"))), "ProductIonMZ \"+-12\" is not a positive number"},
        {addition(segment(one, "SingleQuad", "<MSTS_XAddition_IndexedMasses><Index>1</Index>"
                                             "</MSTS_XAddition_IndexedMasses>")),
         "<MSTS_XAddition_IndexedMasses> 1 has no <ProductIonMZ>"},
        {addition(segment(one, "MS_MS", entry("1", "48", "-32"))),
         "PrecursorIonMZ \"-32\" is not a positive number or 0"},
        {addition(segment(one, "SingleQuad", entry("2", "12") + entry("2", "13"))),
         "MSTS_XAddition.xml: time segment 1 lists Index 2 twice"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        auto parsed = raw::msts_xaddition::parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind(), tarnwick::Error::Kind::Parse);
        EXPECT_NE(parsed.error().message().find(message), std::string::npos) << parsed.error().message();
    }
}

// ---- MSTS_XSpecific.xml ------------------------------------------------------------------------

TEST(MstsXSpecific, ReadsTheChannelsAndElementsOfEachSegment) {
    using raw::msts_xspecific::IonRecord;
    auto silver = raw::msts_xspecific::parse(silver_text("AcqData/MSTS_XSpecific.xml"));
    ASSERT_TRUE(silver) << silver.error().display();
    EXPECT_EQ(*silver, (std::vector<IonRecord>{{1, {{1.0, "C"}, {2.0, "C"}}}}));

    auto generated = raw::msts_xspecific::parse(msts_xspecific_xml(
        {{2, "", {}, {{1, "Fe"}, {2.5, ""}}}, {std::nullopt, "", {}, {}}}));
    ASSERT_TRUE(generated) << generated.error().display();
    EXPECT_EQ(*generated, (std::vector<IonRecord>{{2, {{1.0, "Fe"}, {2.5, ""}}}, {std::nullopt, {}}}));

    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"<IonRecords><IonRecord TimeSegmentID=\"1\"><Masses><Mass>C</Mass></Masses></IonRecord></IonRecords>",
              "MSTS_XSpecific.xml: time segment 1, <Masses> 1: Mass \"C\" is not a number"},
             {"<IonRecords><IonRecord><Masses><Name>C</Name></Masses></IonRecord></IonRecords>",
              "MSTS_XSpecific.xml: the segment without TimeSegmentID, <Masses> 1 has no <Mass>"},
             {"<ArrayOfMSTS_XAddition/>",
              "MSTS_XSpecific.xml: the root element <ArrayOfMSTS_XAddition> is not <IonRecords>"},
             {"<!DOCTYPE IonRecords SYSTEM \"http://example.org/x.dtd\"><IonRecords/>",
              "MSTS_XSpecific.xml: Document type declaration not allowed"},
         }) {
        auto parsed = raw::msts_xspecific::parse(text);
        ASSERT_FALSE(parsed) << message;
        EXPECT_NE(parsed.error().message().find(message), std::string::npos) << parsed.error().message();
    }
}

// An AccumulationTime as the instrument means it: a float32 written widened with 15 significant
// digits is that float's shortest decimal; any other positive number is taken as it reads.
TEST(MstsXSpecific, AccumulationTimesWrittenAsWidenedFloatsAreTheirShortestDecimals) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        // The real folders' times (icp-7700.b, icp-8900.b, silver.D).
        {"0.159999996423721", 0.16},
        {"0.167999997735023", 0.168},
        {"0.170000001788139", 0.17},
        {"0.200000002980232", 0.2},
        // The same float32 in another notation.
        {" +1.59999996423721E-01\n", 0.16},
        {"0.1599999964237210", 0.16},
        // Taken as they read: a plain decimal, the float's exact value in 16+ digits, a genuine
        // double, integers (exact in a float or not), numbers out of a float's range.
        {"0.1", 0.1},
        {"0.1599999964237213", 0.1599999964237213},
        {"0.123456789012345", 0.123456789012345},
        {"2", 2.0},
        {"16777217", 16777217.0},
        {"1e-50", 1e-50},
        {"1e300", 1e300},
        // The one float whose shortest decimal (7.038531e-26) reads, through the double, as
        // another float: as it reads.
        {"7.03853069185121e-26", 7.03853069185121e-26},
        // Not a positive number: refused, as before.
        {"0", std::nullopt},
        {"-0.159999996423721", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"0.16 s", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(raw::msts_xspecific::accumulation_time(text), expected);
    }
}

// The dwell times, when asked for: each channel's as the instrument means it; one that is no
// positive number fails the file, as a Mass does; without the option they are not read at all.
TEST(MstsXSpecific, ReadsTheAccumulationTimesWhenAskedTo) {
    using raw::msts_xspecific::IonRecord;
    using raw::msts_xspecific::Mass;
    const raw::msts_xspecific::ParseOptions times{.accumulation_times = true};
    auto silver = raw::msts_xspecific::parse(silver_text("AcqData/MSTS_XSpecific.xml"), times);
    ASSERT_TRUE(silver) << silver.error().display();
    EXPECT_EQ(*silver, (std::vector<IonRecord>{{1, {Mass{1.0, "C", 0.2}, Mass{2.0, "C", 0.2}}}}));

    const auto with_time = [](const std::string& time) {
        return "<IonRecords><IonRecord TimeSegmentID=\"1\"><Masses><Mass>31</Mass><Name>P</Name><AccumulationTime>" +
               time + "</AccumulationTime></Masses><Masses><Mass>153</Mass></Masses></IonRecord></IonRecords>";
    };
    auto parsed = raw::msts_xspecific::parse(with_time(" 0.16 "), times);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, (std::vector<IonRecord>{{1, {Mass{31.0, "P", 0.16}, Mass{153.0, ""}}}}));
    for (const std::string bad : {"0", "-0.1", "x", "inf", "nan"}) {
        SCOPED_TRACE(bad);
        auto refused = raw::msts_xspecific::parse(with_time(bad), times);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "MSTS_XSpecific.xml: time segment 1, <Masses> 1: AccumulationTime \"" +
                                                 bad + "\" is not a positive number");
        auto unread = raw::msts_xspecific::parse(with_time(bad));
        ASSERT_TRUE(unread);
        EXPECT_EQ((*unread)[0].masses[0], (Mass{31.0, "P"}));
    }
}

}  // namespace
