// Devices.xml and Contents.xml: optional values, and warnings for files that exist but fail.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/log.hpp"
#include "tarnwick/raw/metadata.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/files.hpp"

namespace {

namespace log = tarnwick::log;
namespace metadata = tarnwick::raw::metadata;
using metadata::DeviceInfo;
using tarnwick_fixture::DeviceSpec;

struct Captured {
    log::Level level;
    std::string target;
    std::string message;
};

class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_sink([this](const log::Record& r) {
            records_.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
        log::set_max_level(log::Level::Trace);
    }
    void TearDown() override {
        log::set_max_level(log::Level::Off);
        log::set_sink({});
    }

    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = dir_.path() / name;
        tarnwick_fixture::write_file(path, text);
        return path;
    }

    // Every captured message; each must be a warning of the metadata target.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const Captured& r : records_) {
            EXPECT_EQ(r.level, log::Level::Warn);
            EXPECT_EQ(r.target, "tarnwick::raw::metadata");
            out.push_back(r.message);
        }
        return out;
    }

    tarnwick_fixture::TempDir dir_;
    std::vector<Captured> records_;
};

TEST_F(MetadataTest, DevicesGiveTheFirstDevicesTrimmedNameAndModel) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<DeviceInfo> expected;
    };
    using tarnwick_fixture::devices_xml;
    const std::vector<Case> cases = {
        {"instrument file with byte-order mark", devices_xml({{"Q-TOF", "G6545B"}}),
         DeviceInfo{"Q-TOF", "G6545B"}},
        {"without byte-order mark", devices_xml({{"Q-TOF", "G6545B"}}, false), DeviceInfo{"Q-TOF", "G6545B"}},
        {"surrounding line breaks and blanks", devices_xml({{"\n   Agilent Q-TOF \r\n", "\t G6545B\xE2\x80\xA8 "}}),
         DeviceInfo{"Agilent Q-TOF", "G6545B"}},
        {"inner spacing kept", devices_xml({{"  Q  TOF ", "G 6545"}}), DeviceInfo{"Q  TOF", "G 6545"}},
        {"first lacks ModelNumber, second complete", devices_xml({{"LC", std::nullopt}, {"Q-TOF", "G6545B"}}),
         std::nullopt},
        {"first lacks Name", devices_xml({{std::nullopt, "G1311"}, {"Q-TOF", "G6545B"}}), std::nullopt},
        {"blank Name", devices_xml({{"  \n ", "G6545B"}}), std::nullopt},
        {"empty ModelNumber", devices_xml({{"Q-TOF", ""}}), std::nullopt},
        {"Name led by a comment", devices_xml({{"<!-- n -->Q-TOF", "G6545B"}}), std::nullopt},
        {"no Device", devices_xml({}), std::nullopt},
        {"nested and prefixed", "<d:X xmlns:d=\"urn:d\"><a><d:Device><d:Name>N</d:Name>"
                                "<d:ModelNumber>M</d:ModelNumber></d:Device></a></d:X>",
         DeviceInfo{"N", "M"}},
        {"Name and ModelNumber must be direct children",
         "<Devices><Device><Info><Name>N</Name><ModelNumber>M</ModelNumber></Info></Device></Devices>",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(metadata::parse_devices_xml(write("Devices.xml", c.text)), c.expected);
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(MetadataTest, AcquiredTimeIsTheTrimmedTextBelowTheRoot) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<std::string> expected;
    };
    using tarnwick_fixture::contents_xml;
    const std::vector<Case> cases = {
        {"instrument file", contents_xml("2019-04-12T10:37:31.6931245-07:00"),
         "2019-04-12T10:37:31.6931245-07:00"},
        {"surrounding white space", contents_xml("\n\t 12/04/2019  10:37:31 AM \xC2\xA0\n", false),
         "12/04/2019  10:37:31 AM"},
        {"absent", contents_xml(std::nullopt), std::nullopt},
        {"empty", contents_xml(""), std::nullopt},
        {"blank", contents_xml("   "), std::nullopt},
        {"nested deeper", "<Contents><Run><AcquiredTime>2019-04-12</AcquiredTime></Run></Contents>", std::nullopt},
        {"any root name, prefixed", "<c:Other xmlns:c=\"urn:c\"><c:AcquiredTime>t</c:AcquiredTime></c:Other>", "t"},
        {"entities decoded", "<Contents><AcquiredTime>a &amp; b</AcquiredTime></Contents>", "a & b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(metadata::parse_acquired_time(write("Contents.xml", c.text)), c.expected);
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(MetadataTest, MissingFilesAreSilent) {
    EXPECT_EQ(metadata::parse_devices_xml(dir_.path() / "Devices.xml"), std::nullopt);
    EXPECT_EQ(metadata::parse_acquired_time(dir_.path() / "Contents.xml"), std::nullopt);
    EXPECT_EQ(metadata::read_optional_xml(dir_.path() / "nothing" / "Contents.xml"), std::nullopt);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(MetadataTest, UnreadableAndMalformedFilesWarnWithTheirPath) {
    const std::string bad_utf8 = write("bad/Devices.xml", "<Devices><Device><Name>\xFF</Name></Device></Devices>");
    const auto directory = dir_.path() / "dir" / "Contents.xml";
    std::filesystem::create_directories(directory);
    const std::string malformed = write("malformed/Contents.xml", "<Contents><AcquiredTime>x</Contents>");
    const std::string doctype =
        write("doctype/Devices.xml", "\xEF\xBB\xBF<!DOCTYPE Devices [<!ENTITY n \"Q-TOF\">]>"
                                     "<Devices><Device><Name>&n;</Name><ModelNumber>M</ModelNumber></Device></Devices>");
    const std::string nul = write("nul/Contents.xml", std::string("<Contents/>\0<x", 14));

    EXPECT_EQ(metadata::parse_devices_xml(bad_utf8), std::nullopt);
    EXPECT_EQ(metadata::parse_acquired_time(directory), std::nullopt);
    EXPECT_EQ(metadata::parse_acquired_time(malformed), std::nullopt);
    EXPECT_EQ(metadata::parse_devices_xml(doctype), std::nullopt);
    EXPECT_EQ(metadata::parse_acquired_time(nul), std::nullopt);
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              bad_utf8 + ": read failed: stream did not contain valid UTF-8",
                              directory.string() + ": read failed: Is a directory",
                              malformed + ": XML parse failed: Start-end tags mismatch at offset 27",
                              doctype + ": XML parse failed: Document type declaration not allowed at offset 3",
                              nul + ": XML parse failed: Invalid NUL character at offset 11",
                          }));
}

TEST_F(MetadataTest, NothingIsWrittenBelowTheThreshold) {
    const auto path = write("Contents.xml", "<Contents>");
    log::set_max_level(log::Level::Error);
    EXPECT_EQ(metadata::parse_acquired_time(path), std::nullopt);
    log::set_max_level(log::Level::Off);
    EXPECT_EQ(metadata::parse_acquired_time(path), std::nullopt);
    EXPECT_TRUE(records_.empty());
}

TEST_F(MetadataTest, ChildTextNeverFails) {
    pugi::xml_document doc;
    ASSERT_TRUE(metadata::parse_xml_logged("mem.xml",
                                           "<r><a> x </a><b/><c><!--c--></c><d>  </d><e><f>y</f></e><a>z</a></r>",
                                           doc));
    const pugi::xml_node root = doc.document_element();
    EXPECT_EQ(metadata::child_text(root, "a"), "x");
    EXPECT_EQ(metadata::child_text(root, "b"), std::nullopt);
    EXPECT_EQ(metadata::child_text(root, "c"), std::nullopt);
    EXPECT_EQ(metadata::child_text(root, "d"), "");
    EXPECT_EQ(metadata::child_text(root, "e"), std::nullopt);
    EXPECT_EQ(metadata::child_text(root, "f"), std::nullopt);
    EXPECT_EQ(metadata::child_text(root, "A"), std::nullopt);

    EXPECT_FALSE(metadata::parse_xml_logged("mem.xml", "<r>", doc));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"mem.xml: XML parse failed: Start-end tags mismatch at offset 2"}));
}

TEST_F(MetadataTest, ContentsFactsAsRecordedAndDecoded) {
    const auto contents = metadata::decode_contents(tarnwick_fixture::contents_xml(
        "2024-05-01T10:00:00Z", true,
        {{"AcqStatus", " 2 "}, {"SeparationTechnique", "3"}, {"TotalRunDuration", "50.5"},
         {"AcqSoftwareVersion", "B.05.00 (B5019.0)"}, {"MedicalDevice", ""}}));
    ASSERT_TRUE(contents) << contents.error().display();
    const std::vector<std::pair<std::string, std::optional<std::string>>> fields = {
        {"Version", "3"}, {"AcquiredTime", "2024-05-01T10:00:00Z"}, {"AcqStatus", "2"},
        {"InstrumentName", "Instrument 1"}, {"LockedMode", "false"}, {"MeasurementType", "Unspecified"},
        {"SeparationTechnique", "3"}, {"TotalRunDuration", "50.5"}, {"AcqSoftwareVersion", "B.05.00 (B5019.0)"},
        {"MedicalDevice", std::nullopt}};
    EXPECT_EQ(contents->fields, fields);
    const metadata::AcquisitionFacts f = metadata::acquisition_facts(*contents);
    EXPECT_EQ(f.acquired_time, "2024-05-01T10:00:00Z");
    EXPECT_EQ(f.status_code, 2);
    EXPECT_EQ(f.status, "ended");
    EXPECT_EQ(f.instrument_name, "Instrument 1");
    EXPECT_EQ(f.measurement_type_code, std::nullopt);  // "Unspecified" is no code
    EXPECT_EQ(f.measurement_type, std::nullopt);
    EXPECT_EQ(f.separation_technique, "LC");
    EXPECT_EQ(f.total_run_duration_sec, 50.5);
    EXPECT_EQ(f.acquisition_software_version, "B.05.00 (B5019.0)");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(MetadataTest, ContentsFieldsAreTheRootsChildrenFirstOfAName) {
    const auto contents = metadata::decode_contents(
        "<Contents><AcqStatus><x/>1</AcqStatus><AcqStatus>2</AcqStatus><Run><TotalRunDuration>9</TotalRunDuration>"
        "</Run><TotalRunDuration>inf</TotalRunDuration><!--c--><p:InstrumentName xmlns:p=\"urn:p\">I</p:InstrumentName>"
        "</Contents>");
    ASSERT_TRUE(contents);
    // The first AcqStatus has no text (its first child is an element): no status, as at open.
    EXPECT_EQ(metadata::acquisition_status(*contents), std::nullopt);
    const metadata::AcquisitionFacts f = metadata::acquisition_facts(*contents);
    EXPECT_EQ(f.total_run_duration_sec, std::nullopt);  // not finite
    EXPECT_EQ(f.instrument_name, "I");
    EXPECT_EQ(contents->fields.size(), 4u);  // AcqStatus, Run, TotalRunDuration, InstrumentName

    const auto refused = metadata::decode_contents("<!DOCTYPE c [<!ENTITY e \"2\">]><Contents><AcqStatus>&e;</AcqStatus></Contents>");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "parse error: XML parse failed: Document type declaration not allowed at offset 0");
    EXPECT_FALSE(metadata::decode_contents(""));
}

TEST(ContentsCodes, NamesOfTheCodes) {
    struct Case {
        int code;
        std::optional<std::string_view> status, separation, measurement;
    };
    for (const Case& c : {Case{0, "initialised", "unspecified", "unknown"}, Case{1, "started", "none", "infusion"},
                          Case{2, "ended", "GC", "chromatographic"}, Case{3, std::nullopt, "LC", std::nullopt},
                          Case{4, std::nullopt, "CE", std::nullopt},
                          Case{-1, std::nullopt, std::nullopt, std::nullopt},
                          Case{5, std::nullopt, std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(metadata::status_name(c.code), c.status);
        EXPECT_EQ(metadata::separation_name(c.code), c.separation);
        EXPECT_EQ(metadata::measurement_type_name(c.code), c.measurement);
    }
}

}  // namespace
