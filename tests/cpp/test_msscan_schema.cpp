// MSScan.xsd read into record layouts: the four real schemas, generated schemas for each rule
// (narrow types, comments, nested and unused types, a suffix, repeats, namespace prefixes), the
// constructs that are refused; and the spectrum-format table of the MSScan.bin header.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/raw/msscan_formats.hpp"
#include "tarnwick/raw/msscan_schema.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
namespace schema = tarnwick::raw::schema;
using schema::FieldType;
using schema::RecordLayout;
using namespace tarnwick_fixture;

const fs::path kData = TARNWICK_TEST_DATA;

// A schema that fails to parse is reported here through EXPECT_TRUE, with the parser's own
// message, and an empty layout is returned so that the test goes on. Two failed parses would then
// compare equal, but both failures have already been recorded.
RecordLayout parse_ok(const std::string& text) {
    auto layout = schema::parse(text);
    EXPECT_TRUE(layout) << layout.error().display();
    return layout ? *layout : RecordLayout{};
}

// The reverse of parse_ok: a schema that parses is recorded as a failure, and the empty string
// returned then also fails the caller's comparison with the expected message.
std::string parse_error_of(const std::string& text) {
    auto layout = schema::parse(text);
    EXPECT_FALSE(layout);
    return layout ? "" : layout.error().display();
}

// An unreadable file is a recorded failure, not an abort. The empty text then goes on to the
// parser, so expect a second failure from parse_ok after the one that names the path.
std::string read_text(const fs::path& path) {
    auto text = raw::read_text_file(path);
    EXPECT_TRUE(text) << path;
    return text ? *text : "";
}

// One expected field. A part other than "block" is looked up in the prefix, so suffix fields can't
// be checked this way and a misspelt part shows up as a field missing from the prefix.
struct Where {
    const char* part;  // "prefix", "block"
    const char* name;
    std::uint32_t offset;
    FieldType type;
};

// Checks the listed fields alone; others in the layout go unnoticed, so sizes or whole field lists
// have to be compared separately.
void expect_fields(const RecordLayout& layout, const std::vector<Where>& fields) {
    for (const Where& w : fields) {
        SCOPED_TRACE(w.name);
        const schema::Part& part = std::string(w.part) == "block" ? layout.block : layout.prefix;
        const schema::Field* f = part.find(w.name);
        // ASSERT_NE because the pointer is dereferenced next. It leaves this helper only: the
        // remaining fields of the list are skipped, while the calling test carries on.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->offset, w.offset);
        EXPECT_EQ(f->type, w.type);
    }
}

// ---- the real schemas --------------------------------------------------------------------------

TEST(RealSchemas, PartSizesAndFieldOffsets) {
    // The expected numbers for one folder. The sizes are in bytes, and the block size is that of a
    // single block, however often it repeats in a record.
    struct Case {
        const char* folder;
        std::uint32_t prefix, block, suffix;
        std::vector<Where> present;
        std::vector<const char*> absent_prefix, absent_block;
    };
    // Where the last field of a part is listed, its end must meet the part's size: in magenta.D
    // the F64 at 148 ends at 156, the prefix size, and in yellow.D MaxX at 44 ends at 52, the
    // block size. Fields are not aligned to their width, as the F64 values at 84, 100 and 108 in
    // yellow.D show.
    const std::vector<Case> cases = {
        {"magenta.D", 156, 64, 0,
         {{"prefix", "MSLevel", 20, FieldType::I32},
          {"prefix", "CalibrationID", 52, FieldType::I32},
          {"prefix", "MzOfInterest", 84, FieldType::F64},
          {"prefix", "ChargeState", 116, FieldType::I32},
          {"prefix", "ChromScaleFactor", 120, FieldType::F32},
          {"prefix", "MassCalOffset", 124, FieldType::I64},
          {"prefix", "DataDependentScanParamType.DDScanID", 144, FieldType::I32},
          {"prefix", "DataDependentScanParamType.DDScanParamMz", 148, FieldType::F64},
          {"block", "SpectrumOffset", 4, FieldType::I64},
          {"block", "UncompressedByteCount", 20, FieldType::I32},
          {"block", "MaxY", 48, FieldType::F64}},
         {"Status", "DataDependentScanParamType.DDScanParamN"},
         {}},
        {"cyan.D", 128, 64, 0,
         {{"prefix", "IonPolarity", 64, FieldType::I32},
          {"prefix", "CollisionEnergy", 76, FieldType::F64},
          {"prefix", "AbundanceLimit", 84, FieldType::F64},
          {"prefix", "MassCalOffset", 108, FieldType::I64},
          {"block", "PointCount", 16, FieldType::I32}},
         {"MzOfInterest"},
         {}},
        {"copper.D", 128, 64, 0,
         {{"prefix", "NumOfActualsPerScan", 124, FieldType::I32}, {"block", "MeasuredNoise", 56, FieldType::F64}},
         {"Status", "MeasuredMassRangeMin", "Padding.PadBytes"},
         {}},
        {"yellow.D", 132, 52, 0,
         {{"prefix", "CycleNumber", 52, FieldType::I32},
          {"prefix", "MzOfInterest", 84, FieldType::F64},
          {"prefix", "SamplingPeriod", 92, FieldType::F64},
          {"prefix", "MeasuredMassRangeMin", 100, FieldType::F64},
          {"prefix", "MeasuredMassRangeMax", 108, FieldType::F64},
          {"block", "MinY", 20, FieldType::F64},
          {"block", "MinX", 36, FieldType::F64},
          {"block", "MaxX", 44, FieldType::F64}},
         {"CalibrationID", "AbundanceLimit", "MassCalOffset", "ChargeState"},
         {"UncompressedByteCount", "MeasuredNoise"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const RecordLayout layout = parse_ok(read_text(kData / c.folder / "AcqData" / "MSScan.xsd"));
        EXPECT_EQ(layout.prefix.size, c.prefix);
        EXPECT_EQ(layout.block.size, c.block);
        EXPECT_EQ(layout.suffix.size, c.suffix);
        // The block element is unbounded in these schemas, so the number of blocks is not part of
        // the layout and has to come from elsewhere.
        EXPECT_FALSE(layout.fixed_block_count);
        expect_fields(layout, c.present);
        // These four fields sit at the same place in all four schemas. ScanTime, eight bytes wide
        // at offset 12, again shows that no padding is inserted.
        expect_fields(layout, {{"prefix", "ScanID", 0, FieldType::I32},
                               {"prefix", "ScanTime", 12, FieldType::F64},
                               {"prefix", "TIC", 28, FieldType::F64},
                               {"block", "SpectrumFormatID", 0, FieldType::I32}});
        // find gives a null pointer for a name that the part lacks. This matters because the four
        // schemas differ in their optional fields: MzOfInterest is in magenta.D but not in cyan.D.
        for (const char* name : c.absent_prefix) EXPECT_EQ(layout.prefix.find(name), nullptr) << name;
        for (const char* name : c.absent_block) EXPECT_EQ(layout.block.find(name), nullptr) << name;
    }
}

// The fixture writer's schemas lay out exactly as the instruments' own (it computes its layout
// without the parser, so the two check each other).
TEST(RealSchemas, GeneratedSchemasMatchTheRealOnes) {
    // The layouts are compared as a whole, so a change to a generated schema or to the parser that
    // moves a field fails here. Tests that build on tof_xsd() rely on this match.
    EXPECT_EQ(parse_ok(msscan_xsd(tof_xsd())), parse_ok(read_text(kData / "cyan.D/AcqData/MSScan.xsd")));
    EXPECT_EQ(parse_ok(msscan_xsd(quadrupole_xsd())), parse_ok(read_text(kData / "yellow.D/AcqData/MSScan.xsd")));
}

// ---- the layout rules on generated schemas -----------------------------------------------------

TEST(SchemaRules, NarrowTypesPackWithoutPaddingAndCommentsTakeNoBytes) {
    // The widths are mixed so that nearly every field after the first few lands on an odd or
    // unaligned offset. Hidden, the entry with the extra true, is the commented-out one: eight
    // bytes would be added to everything after it if it were counted.
    XsdSpec spec;
    spec.prefix = {{"ScanID", "int"},        {"MSLevel", "short"},   {"Flag", "byte"},
                   {"ScanTime", "double"},   {"Hidden", "double", true}, {"Width", "float"},
                   {"Counter", "unsignedLong"}, {"Code", "unsignedShort"}, {"Small", "unsignedByte"},
                   {"Id", "unsignedInt"},    {"Big", "long"}};
    // The block packs in the same way: a short at 0, a long at 2 and an int at 10 end at 14.
    spec.block = {{"SpectrumFormatID", "short"}, {"SpectrumOffset", "long"}, {"ByteCount", "int"}};
    const RecordLayout layout = parse_ok(msscan_xsd(spec));
    // Each offset is the sum of the widths before it: 4 + 2 + 1 puts ScanTime at 7, its eight
    // bytes put Width at 15 with nothing in between for Hidden, and Big at 34 ends the prefix at
    // 42.
    const std::vector<schema::Field> expected = {
        {"ScanID", 0, FieldType::I32},      {"MSLevel", 4, FieldType::I16}, {"Flag", 6, FieldType::I8},
        {"ScanTime", 7, FieldType::F64},    {"Width", 15, FieldType::F32},  {"Counter", 19, FieldType::U64},
        {"Code", 27, FieldType::U16},       {"Small", 29, FieldType::U8},   {"Id", 30, FieldType::U32},
        {"Big", 34, FieldType::I64}};
    // The full list is compared, in order, so an extra field such as Hidden would fail even if it
    // moved nothing.
    EXPECT_EQ(layout.prefix.fields, expected);
    EXPECT_EQ(layout.prefix.size, 42u);
    EXPECT_EQ(layout.block.size, 14u);
    EXPECT_EQ(layout.block.find("ByteCount")->offset, 10u);
    // A record is the prefix plus the block size times the count, plus the suffix, which is empty
    // here: 42 + 2 × 14 = 70.
    EXPECT_EQ(layout.record_size(2), 42u + 28u);
}

TEST(SchemaRules, NestedTypesInlineUnusedTypesTakeNothingAndTheSuffixFollowsTheBlocks) {
    XsdSpec spec;
    spec.types["DataDependentScanParamType"] = {{"DDScanID", "int"}, {"DDScanParamMz", "double"}};
    spec.types["XSpecificParamType"] = {{"Offset", "long"}, {"ByteCount", "int"}};
    // No element refers to this type. Had it been laid out, its double would add eight bytes to
    // one of the sizes checked below.
    spec.types["Unused"] = {{"Nothing", "double"}};
    // Two levels of nesting. Field names are built from the path of element names, not type names,
    // which is why the expected name is Wrapped.Inner.DDScanID.
    spec.types["Outer"] = {{"Inner", "DataDependentScanParamType"}, {"Tail", "short"}};
    spec.prefix = {{"ScanID", "int"}, {"DataDependentScanParamType", "DataDependentScanParamType"},
                   {"Wrapped", "Outer"}};
    spec.block = {{"SpectrumFormatID", "int"}, {"ByteCount", "int"}};
    spec.suffix = {{"XSpecificParamType", "XSpecificParamType"}};
    const RecordLayout layout = parse_ok(msscan_xsd(spec));
    // ScanID takes 0 to 4 and the first nested type 4 to 16. The same type used again inside
    // Wrapped starts afresh at 16 and ends at 28, where Tail follows, giving a prefix of 30 bytes.
    expect_fields(layout, {{"prefix", "DataDependentScanParamType.DDScanID", 4, FieldType::I32},
                           {"prefix", "DataDependentScanParamType.DDScanParamMz", 8, FieldType::F64},
                           {"prefix", "Wrapped.Inner.DDScanID", 16, FieldType::I32},
                           {"prefix", "Wrapped.Tail", 28, FieldType::I16}});
    EXPECT_EQ(layout.prefix.size, 30u);
    // Looked up by part: the suffix's ByteCount is not the block's.
    EXPECT_EQ(layout.block.find("ByteCount")->offset, 4u);
    ASSERT_NE(layout.suffix.find("XSpecificParamType.ByteCount"), nullptr);
    // Suffix offsets count from the start of the suffix, not of the record: the long takes 0 to 8
    // and ByteCount follows. The place in the record depends on the block count, so it can't be
    // stored in the layout.
    EXPECT_EQ(layout.suffix.find("XSpecificParamType.ByteCount")->offset, 8u);
    EXPECT_EQ(layout.suffix.size, 12u);
    EXPECT_EQ(layout.record_size(1), 30u + 8u + 12u);
}

TEST(SchemaRules, CountedRepeatsAndAFixedBlockCount) {
    XsdSpec spec;
    spec.prefix = {{"ScanID", "int"}};
    spec.block = {{"SpectrumFormatID", "int"}};
    // A numeric maxOccurs on the block element instead of "unbounded" is what sets
    // fixed_block_count.
    spec.block_max_occurs = "2";
    // Raw XML put into the record after the block element, so its fields belong to the suffix. The
    // zero maxOccurs has to yield no field at all, not one field of no width.
    spec.record_extra = "      <xs:element name=\"Reserved\" type=\"xs:short\" maxOccurs=\"3\"/>\n"
                        "      <xs:element name=\"Never\" type=\"xs:double\" maxOccurs=\"0\"/>\n";
    const RecordLayout layout = parse_ok(msscan_xsd(spec));
    EXPECT_EQ(layout.fixed_block_count, 2u);
    // A counted repeat is expanded into separate fields with an index in the name, each two bytes
    // after the last. The list would have a fourth entry if Never had been read.
    const std::vector<schema::Field> suffix = {
        {"Reserved[0]", 0, FieldType::I16}, {"Reserved[1]", 2, FieldType::I16}, {"Reserved[2]", 4, FieldType::I16}};
    EXPECT_EQ(layout.suffix.fields, suffix);
}

TEST(SchemaRules, NamespacePrefixesAreResolvedNotMatchedAsText) {
    XsdSpec bare = tof_xsd();
    XsdSpec prefixed = tof_xsd();
    // The two specifications differ in this flag alone, so a difference between the layouts can
    // come only from how prefixed names are resolved.
    prefixed.mstns = true;
    EXPECT_EQ(parse_ok(msscan_xsd(bare)), parse_ok(msscan_xsd(prefixed)));

    // Another prefix for XML Schema, a BOM and leading comments; the default namespace is XML
    // Schema itself, so a bare "int" is the built-in type.
    const std::string other =
        "\xEF\xBB\xBF<!-- a comment --><?xml-stylesheet href=\"x\"?>\n"
        "<q:schema xmlns:q=\"http://www.w3.org/2001/XMLSchema\" xmlns:t=\"urn:types\">"
        "<q:complexType name=\"ScanRecordType\"><q:sequence>"
        "<q:element name=\"ScanID\" type=\"q:int\"/>"
        "<q:element xmlns=\"http://www.w3.org/2001/XMLSchema\" name=\"Level\" type=\"short\"/>"
        "<q:element name=\"SpectrumParamValues\" type=\"t:Block\" maxOccurs=\"unbounded\"/>"
        "</q:sequence></q:complexType>"
        "<q:complexType name=\"Block\"><q:sequence><q:element name=\"SpectrumFormatID\" type=\"q:int\"/>"
        "</q:sequence></q:complexType></q:schema>";
    // Level carries its own xmlns declaration, so its bare "short" resolves through a declaration
    // on that very element: 4 + 2 bytes make the prefix. The reference t:Block is also used before
    // Block is defined, so types must be collected before the record is laid out.
    const RecordLayout layout = parse_ok(other);
    EXPECT_EQ(layout.prefix.size, 6u);
    EXPECT_EQ(layout.prefix.find("Level")->type, FieldType::I16);
    EXPECT_EQ(layout.block.size, 4u);
}

// ---- what is refused ---------------------------------------------------------------------------

std::string record_with(const std::string& members, const std::string& types = "",
                        const std::string& after_sequence = "") {
    // Builds a small schema around the part under test. The members go after ScanID inside the
    // sequence, after_sequence goes behind it but still inside the record type, and types go at
    // the top level. The block element is not added: callers append kBlock, which lets a case
    // leave it out. Block itself is harmless when nothing refers to it.
    return "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
           "<xs:complexType name=\"ScanRecordType\"><xs:sequence>"
           "<xs:element name=\"ScanID\" type=\"xs:int\"/>" +
           members + "</xs:sequence>" + after_sequence +
           "</xs:complexType>"
           "<xs:complexType name=\"Block\"><xs:sequence><xs:element name=\"SpectrumFormatID\" type=\"xs:int\"/>"
           "</xs:sequence></xs:complexType>" +
           types + "</xs:schema>";
}

// Members written before this element fall into the prefix and those after it into the suffix. The
// type name has no prefix, which matches because record_with declares no default namespace.
const std::string kBlock = "<xs:element name=\"SpectrumParamValues\" type=\"Block\" maxOccurs=\"unbounded\"/>";

TEST(SchemaRefusals, EachConstructIsNamed) {
    // An empty message means that the text must parse; otherwise the whole message is compared, so
    // a change of wording in the parser has to be made here too.
    struct Case {
        std::string name, text, message;
    };
    // Most cases are valid schemas but for one construct, so that the refusal has a single cause.
    // For "a field twice" the extra ScanID is enough, as record_with already writes one. The
    // twenty nines in "maxOccurs too large" exceed what 64 bits hold, so the count must be refused
    // as too large and not wrap to a small number.
    const std::vector<Case> cases = {
        {"choice", record_with("<xs:choice><xs:element name=\"A\" type=\"xs:int\"/></xs:choice>" + kBlock),
         "parse error: xs:choice in ScanRecordType is not supported"},
        {"all in an unused type", record_with(kBlock, "<xs:complexType name=\"X\"><xs:all/></xs:complexType>"),
         ""},  // takes no bytes, so it is not examined
        {"all in the block",
         "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:complexType name=\"ScanRecordType\">"
         "<xs:sequence>" + kBlock + "</xs:sequence></xs:complexType><xs:complexType name=\"Block\"><xs:all>"
         "<xs:element name=\"A\" type=\"xs:int\"/></xs:all></xs:complexType></xs:schema>",
         "parse error: xs:all in Block is not supported"},
        {"ref", record_with("<xs:element ref=\"Other\"/>" + kBlock),
         "parse error: element ref=\"Other\" in ScanRecordType is not supported"},
        {"boolean", record_with("<xs:element name=\"On\" type=\"xs:boolean\"/>" + kBlock),
         "parse error: element \"On\" has type \"xs:boolean\", which has no fixed width in a binary record"},
        {"string", record_with("<xs:element name=\"Name\" type=\"xs:string\"/>" + kBlock),
         "parse error: element \"Name\" has type \"xs:string\", which has no fixed width in a binary record"},
        {"second unbounded",
         record_with(kBlock + "<xs:element name=\"PadBytes\" type=\"xs:byte\" maxOccurs=\"unbounded\"/>"),
         "parse error: a second element with maxOccurs=\"unbounded\" in ScanRecordType: \"PadBytes\" after "
         "\"SpectrumParamValues\""},
        {"unbounded below the record",
         record_with(kBlock + "<xs:element name=\"Padding\"><xs:complexType><xs:sequence><xs:element "
                              "name=\"PadBytes\" type=\"xs:byte\" maxOccurs=\"unbounded\"/></xs:sequence>"
                              "</xs:complexType></xs:element>"),
         "parse error: element \"PadBytes\" in Padding has maxOccurs=\"unbounded\" below the record"},
        {"attribute", record_with(kBlock, "", "<xs:attribute name=\"a\" type=\"xs:int\"/>"),
         "parse error: xs:attribute in ScanRecordType is not supported: attributes have no place in a "
         "binary record"},
        {"undeclared prefix", record_with("<xs:element name=\"A\" type=\"zz:int\"/>" + kBlock),
         "parse error: element \"A\" has type \"zz:int\", whose prefix \"zz\" is not declared"},
        {"undefined type", record_with("<xs:element name=\"A\" type=\"Missing\"/>" + kBlock),
         "parse error: element \"A\" has type \"Missing\", which the schema does not define"},
        {"type containing itself",
         record_with("<xs:element name=\"A\" type=\"Loop\"/>" + kBlock,
                     "<xs:complexType name=\"Loop\"><xs:sequence><xs:element name=\"Again\" type=\"Loop\"/>"
                     "</xs:sequence></xs:complexType>"),
         "parse error: type \"Loop\" contains itself"},
        {"no type", record_with("<xs:element name=\"A\"/>" + kBlock), "parse error: element \"A\" has no type"},
        {"simple type",
         record_with("<xs:element name=\"A\"><xs:simpleType><xs:restriction base=\"xs:int\"/></xs:simpleType>"
                     "</xs:element>" + kBlock),
         "parse error: element \"A\" has an inline xs:simpleType, which has no fixed width"},
        {"maxOccurs not a count", record_with("<xs:element name=\"A\" type=\"xs:int\" maxOccurs=\"many\"/>" + kBlock),
         "parse error: element \"A\" has maxOccurs=\"many\", which is not a count"},
        {"maxOccurs too large",
         record_with("<xs:element name=\"A\" type=\"xs:int\" maxOccurs=\"99999999999999999999\"/>" + kBlock),
         "parse error: element \"A\" has maxOccurs=\"99999999999999999999\"; at most 65536 repeats are read"},
        {"repeated sequence",
         record_with("<xs:sequence maxOccurs=\"2\"><xs:element name=\"A\" type=\"xs:int\"/></xs:sequence>" + kBlock),
         "parse error: xs:sequence with maxOccurs=\"2\" in ScanRecordType is not supported"},
        {"a field twice", record_with("<xs:element name=\"ScanID\" type=\"xs:int\"/>" + kBlock),
         "parse error: the field \"ScanID\" appears twice in the record"},
        {"no block", record_with(""),
         "parse error: the record type \"ScanRecordType\" has no element with maxOccurs=\"unbounded\" and no "
         "\"SpectrumParamValues\""},
        {"a built-in block", record_with("<xs:element name=\"V\" type=\"xs:int\" maxOccurs=\"unbounded\"/>"),
         "parse error: the repeated element \"V\" has the built-in type \"xs:int\"; a block of fields is needed"},
        {"no record type", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"/>",
         "parse error: no scan record type: no top-level element repeats a complex type, and no xs:complexType is "
         "named \"ScanRecordType\""},
        {"not a schema", "<schema/>", "parse error: the root element <schema> is not an XML Schema xs:schema"},
        {"foreign element", record_with("<x:element xmlns:x=\"urn:x\" name=\"A\"/>" + kBlock),
         "parse error: <x:element> in ScanRecordType is not an XML Schema construct"},
        {"document type declaration", "<!DOCTYPE s [<!ENTITY e \"x\">]><s/>",
         "parse error: Document type declaration not allowed at offset 0"},
        {"truncated", msscan_xsd(tof_xsd()).substr(0, 500), "parse error: Start-end tags mismatch at offset 499"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            parse_ok(c.text);
            continue;
        }
        // parse_error_of records its own failure if the text parses, so a construct that is
        // wrongly accepted is reported twice under the case's name.
        EXPECT_EQ(parse_error_of(c.text), c.message);
    }
}

TEST(SchemaRefusals, HostileSizesAreRefusedWithoutTheWork) {
    // 65536 × 65536 repeats of an empty type, and a field repeated past the field limit.
    const std::string empty_repeats = record_with(
        "<xs:element name=\"A\" type=\"Outer\" maxOccurs=\"65536\"/>" + kBlock,
        "<xs:complexType name=\"Outer\"><xs:sequence><xs:element name=\"B\" type=\"Empty\" maxOccurs=\"65536\"/>"
        "</xs:sequence></xs:complexType><xs:complexType name=\"Empty\"><xs:sequence/></xs:complexType>");
    // The product is 2 to the power 32, yet an empty type adds neither fields nor bytes. Limits on
    // those two would never be reached, so the repeats themselves have to be bounded.
    EXPECT_EQ(parse_error_of(empty_repeats), "parse error: the record layout is too large");
    // 5000 is under the 65536 repeats allowed for one element, so it is the limit on fields that
    // answers here.
    EXPECT_EQ(parse_error_of(record_with("<xs:element name=\"A\" type=\"xs:byte\" maxOccurs=\"5000\"/>" + kBlock)),
              "parse error: the record has more than 4096 fields");
    // Both counts are allowed by themselves, and 4000 is even below the field limit. Expanded they
    // would give 262,144,000 fields, so the limit has to stop the expansion while it runs, not be
    // checked on the finished list.
    EXPECT_EQ(parse_error_of(record_with("<xs:element name=\"A\" type=\"Big\" maxOccurs=\"4000\"/>" + kBlock,
                                         "<xs:complexType name=\"Big\"><xs:sequence><xs:element name=\"D\" "
                                         "type=\"xs:double\" maxOccurs=\"65536\"/></xs:sequence></xs:complexType>")),
              "parse error: the record has more than 4096 fields");
    std::string deep = "<xs:element name=\"A\"><xs:complexType>";
    std::string close = "</xs:complexType></xs:element>";
    std::string nested;
    // Forty sequences exceed the limit of 32. They are closed again below, so the XML is well
    // formed and the refusal comes from the depth, not from a tag mismatch.
    for (int i = 0; i < 40; ++i) nested += "<xs:sequence>";
    nested += "<xs:element name=\"B\" type=\"xs:int\"/>";
    for (int i = 0; i < 40; ++i) nested += "</xs:sequence>";
    // The complex type is inline and has no name, so the message names the element A that holds
    // it.
    EXPECT_EQ(parse_error_of(record_with(deep + nested + close + kBlock)),
              "parse error: xs:sequence nested more than 32 deep in A");
}

// ---- the spectrum-format table -----------------------------------------------------------------

TEST(FormatTable, RealHeaders) {
    auto copper = raw::read_file(kData / "copper.D/AcqData/MSScan.bin");
    ASSERT_TRUE(copper);
    auto table = raw::parse_format_table(*copper);
    // ASSERT, not EXPECT, since the table is dereferenced right after; a failure ends the test.
    ASSERT_TRUE(table) << table.error().display();
    EXPECT_EQ(table->blocks_per_record, 2u);
    // Each entry starts with the format's id and ends with its list of axes. The formats are
    // compared whole and in file order.
    const std::vector<raw::SpectrumFormat> expected = {
        {1, 2, 512, 1, {{1, 7, 1.0, 6, 3}, {2, 15, 1.0, 3, 2}}},
        {2, 3, 0, 8, {{1, 7, 1.0, 6, 2}, {2, 15, 1.0, 5, 2}}},
    };
    EXPECT_EQ(table->formats, expected);

    auto yellow = raw::read_file(kData / "yellow.D/AcqData/MSScan.bin");
    ASSERT_TRUE(yellow);
    table = raw::parse_format_table(*yellow);
    ASSERT_TRUE(table) << table.error().display();
    EXPECT_EQ(table->blocks_per_record, 1u);
    EXPECT_EQ(table->formats, (std::vector<raw::SpectrumFormat>{{1, 3, 0, 8, {{1, 5, 1.0, 6, 2}, {2, 15, 1.0, 6, 2}}}}));
    // The first axis here has 5 as its second value where both copper.D formats have 7, and the
    // answer for it must be no.
    EXPECT_FALSE(raw::has_flight_time_axis(table->formats[0]));
}

TEST(FormatTable, DamagedTablesFailWithoutLargeAllocations) {
    const Bytes good = msscan_schema_header(1, tof_formats());
    // The unchanged header has to parse first; otherwise the refusals below could come from the
    // fixture and not from the change made in each case.
    ASSERT_TRUE(raw::parse_format_table(good));
    struct Case {
        std::string name;
        Bytes bytes;
        std::string message;
    };
    std::vector<Case> cases;
    // Copies the good header and applies one change to the copy, so the cases don't affect each
    // other. The places poked are the format count at 80, the start of the record area at 88, and
    // the two formats at 92 and 160, each with its id first and its axis count 16 bytes in. The
    // second format ends at 228, where the record area starts.
    auto with = [&](auto&& change) {
        Bytes b = good;
        change(b);
        return b;
    };
    cases.push_back({"absurd count", with([](Bytes& b) { poke<std::uint32_t>(b, 80, 0xFFFFFFFFu); }),
                     "parse error: MSScan.bin claims 4294967295 spectrum formats; at most 256 are read"});
    // A third format would begin at 228, where no bytes are left. This message counts formats from
    // 0, so "2 of 3" is the third, while the messages about axes and repeats give the format's id.
    cases.push_back({"count past the area", with([](Bytes& b) { poke<std::uint32_t>(b, 80, 3); }),
                     "parse error: MSScan.bin spectrum format 2 of 3 runs past the record area at 228"});
    cases.push_back({"absurd axes", with([](Bytes& b) { poke<std::uint32_t>(b, 92 + 16, 0x7FFFFFFFu); }),
                     "parse error: MSScan.bin spectrum format 1 claims 2147483647 axes; at most 64 are read"});
    // Four axes pass the limit of 64, so this reaches the second check, against the bytes left
    // before the record area.
    cases.push_back({"axes past the area", with([](Bytes& b) { poke<std::uint32_t>(b, 160 + 16, 4); }),
                     "parse error: MSScan.bin spectrum format 2 has 4 axes, more than the header holds"});
    // With one format the table ends at 160 and leaves 68 bytes unread. The table must end exactly
    // where the record area starts, so a count that is too small is caught as well.
    cases.push_back({"table short of the area", with([](Bytes& b) { poke<std::uint32_t>(b, 80, 1); }),
                     "parse error: MSScan.bin spectrum-format table ends at 160, not where the record area "
                     "starts (228)"});
    cases.push_back({"repeated id", with([](Bytes& b) { poke<std::uint32_t>(b, 160, 1); }),
                     "parse error: MSScan.bin lists spectrum format 1 twice"});
    // An area that starts at 40 lies before the first format at 92. Bytes left, worked out as an
    // unsigned 40 - 92, would wrap to a huge number, so this case guards the order of that
    // comparison.
    cases.push_back({"area before the table", with([](Bytes& b) { poke<std::uint32_t>(b, 88, 40); }),
                     "parse error: MSScan.bin spectrum format 0 of 2 runs past the record area at 40"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = raw::parse_format_table(c.bytes);
        // error() is read next, so a table that parses must stop the test here; the later cases
        // are then not run.
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().display(), c.message);
    }
}

}  // namespace
