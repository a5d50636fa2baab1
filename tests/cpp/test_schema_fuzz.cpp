// Seeded mutations of schemas, MSScan.bin headers and format-described blocks: no crash, no
// exception, no hang, no allocation beyond what the input describes; only clean Parse errors,
// and every layout that is accepted is consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/msscan_formats.hpp"
#include "tarnwick/raw/msscan_schema.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/spectrum_block.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/rng.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;
namespace schema = tarnwick::raw::schema;
using tarnwick::Error;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::Rng;

const fs::path kData = TARNWICK_TEST_DATA;
const char* const kFolders[] = {"magenta.D", "cyan.D", "copper.D", "yellow.D"};

// Text pieces a mutation splices in: the constructs the reader refuses or must size.
const char* const kSnippets[] = {
    "<xs:choice>", "</xs:choice>", "<xs:all>", "maxOccurs=\"unbounded\"", "maxOccurs=\"65536\"",
    "maxOccurs=\"0\"", "<xs:element name=\"P\" type=\"xs:byte\" maxOccurs=\"unbounded\"/>",
    "<xs:element ref=\"X\"/>", "type=\"xs:boolean\"", "type=\"mstns:ScanRecordType\"", "type=\"zz:int\"",
    "<xs:sequence>", "</xs:sequence>", "<!--", "-->", "<!DOCTYPE x>", "xmlns=\"\"", "type=\"SpectrumParamsType\"",
    "<xs:attribute name=\"a\"/>", "\xEF\xBB\xBF", "&amp;", "<xs:element name=\"L\" type=\"Loop\"/>",
    "<xs:complexType name=\"Loop\"><xs:sequence><xs:element name=\"M\" type=\"Loop\"/></xs:sequence></xs:complexType>",
};

void mutate_text(std::string& text, Rng& rng) {
    const unsigned rounds = 1 + static_cast<unsigned>(rng.below(3));
    for (unsigned r = 0; r < rounds; ++r) {
        const std::size_t at = rng.below(text.size() + 1);
        switch (rng.below(5)) {
            case 0: text.insert(at, kSnippets[rng.below(std::size(kSnippets))]); break;
            case 1: text.erase(at, rng.below(200)); break;
            case 2:
                if (at < text.size()) text[at] = static_cast<char>(rng.next());
                break;
            case 3: {  // repeat a stretch, e.g. a whole element
                const std::size_t len = rng.below(std::min<std::size_t>(text.size() - std::min(at, text.size()), 300) + 1);
                text.insert(at, text.substr(at, len));
                break;
            }
            default: text.resize(at);
        }
    }
}

void mutate_bytes(Bytes& b, Rng& rng, std::size_t hot_end) {
    static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x7F, 0x80, 0xFF};
    const unsigned rounds = 1 + static_cast<unsigned>(rng.below(4));
    for (unsigned r = 0; r < rounds; ++r) {
        if (b.empty()) return;
        // Most changes hit the header and the first records, where the decisions are made.
        const std::size_t limit = rng.chance(80) ? std::min(hot_end, b.size()) : b.size();
        const std::size_t at = rng.below(limit);
        switch (rng.below(4)) {
            case 0: b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8)); break;
            case 1: b[at] = kInteresting[rng.below(std::size(kInteresting))]; break;
            case 2: b.resize(rng.below(b.size() + 1)); break;
            default:
                for (std::size_t k = rng.below(300); k > 0; --k) b.push_back(static_cast<std::uint8_t>(rng.next()));
        }
    }
}

void expect_clean(const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Parse);
    EXPECT_FALSE(e.message().empty());
}

void expect_consistent(const schema::Part& part) {
    std::uint32_t end = 0;
    for (const schema::Field& f : part.fields) {
        ASSERT_EQ(f.offset, end) << f.name;
        end += schema::width(f.type);
    }
    EXPECT_EQ(end, part.size);
    EXPECT_LE(part.size, schema::kMaxPartSize);
}

TEST(SchemaFuzz, SchemaTexts) {
    std::vector<std::string> seeds = {tarnwick_fixture::msscan_xsd(tarnwick_fixture::tof_xsd()),
                                      tarnwick_fixture::msscan_xsd(tarnwick_fixture::quadrupole_xsd())};
    for (const char* folder : kFolders) seeds.push_back(raw::read_text_file(kData / folder / "AcqData/MSScan.xsd").value());
    Rng rng(1201);
    std::size_t accepted = 0, refused = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::string text = seeds[rng.below(seeds.size())];
        mutate_text(text, rng);
        tarnwick::Result<schema::RecordLayout> got = std::unexpected(Error::parse("not run"));
        ASSERT_NO_THROW(got = schema::parse(text));
        if (!got) {
            ++refused;
            expect_clean(got.error());
            continue;
        }
        ++accepted;
        expect_consistent(got->prefix);
        expect_consistent(got->block);
        expect_consistent(got->suffix);
        EXPECT_LE(got->prefix.fields.size() + got->block.fields.size() + got->suffix.fields.size(), schema::kMaxFields);
    }
    EXPECT_GT(accepted, 300u);
    EXPECT_GT(refused, 300u);
}

TEST(SchemaFuzz, HeadersAndRecordsOfRealFiles) {
    struct Seed {
        schema::RecordLayout layout;
        Bytes msscan;
    };
    std::vector<Seed> seeds;
    for (const char* folder : kFolders) {
        Bytes bytes = raw::read_file(kData / folder / "AcqData/MSScan.bin").value();
        bytes.resize(std::min<std::size_t>(bytes.size(), 228 + 40 * 256));  // enough records to look at
        seeds.push_back({schema::parse(raw::read_text_file(kData / folder / "AcqData/MSScan.xsd").value()).value(),
                         std::move(bytes)});
    }
    Rng rng(76);
    std::size_t decoded = 0, refused = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        const Seed& seed = seeds[rng.below(seeds.size())];
        Bytes bytes = seed.msscan;
        mutate_bytes(bytes, rng, 228 + 3 * 256);
        const std::optional<std::uint64_t> msts =
            rng.chance(30) ? std::optional<std::uint64_t>(rng.chance(50) ? rng.below(8) : rng.next()) : std::nullopt;

        auto table = raw::parse_format_table(bytes);
        if (table) {
            EXPECT_LE(table->formats.size(), 256u);
            for (const auto& f : table->formats) EXPECT_LE(f.axes.size(), 64u);
        } else {
            expect_clean(table.error());
        }
        tarnwick::Result<raw::SchemaScan> got = std::unexpected(Error::parse("not run"));
        ASSERT_NO_THROW(got = raw::decode_with_schema(bytes, seed.layout, msts));
        if (!got) {
            ++refused;
            expect_clean(got.error());
            continue;
        }
        ++decoded;
        const std::uint64_t area = bytes.size() - got->scan.global_header_size;
        EXPECT_EQ(got->scan.records.size(), area / got->scan.stride);
        EXPECT_EQ(got->trailing_bytes, area % got->scan.stride);
        raw::MSScan scan = std::move(got->scan);
        const std::size_t before = scan.records.size();
        const std::uint64_t sizes[] = {0, 68, 256493, 1412, rng.next()};
        const std::size_t dropped =
            raw::drop_unwritten_records(scan, sizes[rng.below(5)], rng.chance(20) ? std::nullopt : std::optional(sizes[rng.below(5)]));
        EXPECT_EQ(scan.records.size() + dropped, before);
    }
    EXPECT_GT(decoded, 500u);
    EXPECT_GT(refused, 300u);
}

TEST(SchemaFuzz, FormatDescribedBlocks) {
    Rng rng(512);
    const auto cal = raw::TofCalibration::from_coefficients(tarnwick_fixture::realistic_calibration_coefficients(),
                                                            tarnwick_fixture::kRealisticCalibrationFlags,
                                                            raw::CalibrationSource::DefaultMassCal)
                         .value();
    const std::uint32_t kCodes[] = {0, 2, 3, 5, 6, 7, 9, 15, 512, 4096};
    std::size_t successes = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        raw::SpectrumFormat format{1, kCodes[rng.below(3) + 1], kCodes[rng.below(std::size(kCodes))], 8, {}};
        if (rng.chance(60)) format.compression = rng.chance(50) ? 0 : (rng.chance(50) ? 512 : 4096);
        // Mostly formats that can be decoded, some with one code or shape wrong.
        const std::uint32_t kTypes[] = {3, 5, 6};
        const std::size_t axes = rng.chance(85) ? 2 + rng.below(3) : rng.below(2);
        for (std::size_t a = 0; a < axes; ++a)
            format.axes.push_back({static_cast<std::uint32_t>(a + 1), a > 0 || rng.chance(90) ? (rng.chance(50) ? 5u : 7u) : 15u,
                                   rng.chance(97) ? 1.0 : 0.5,
                                   rng.chance(95) ? kTypes[rng.below(3)] : kCodes[rng.below(std::size(kCodes))], 2});
        if (format.compression != 0 && axes >= 2 && rng.chance(80)) {
            format.axes[0].data_type = 6;
            format.axes[1].data_type = 3;
        }
        const std::size_t n = rng.below(60);
        Bytes block;
        if (format.compression == 4096 && rng.chance(60)) {
            std::vector<std::int64_t> v(n);
            for (auto& x : v) x = rng.chance(40) ? 0 : static_cast<std::int64_t>(rng.below(70000));
            block = tarnwick_fixture::run_length_block(35920.0, 0.5, v).bytes;
        } else if (format.compression == 512 && rng.chance(60)) {
            std::vector<std::int32_t> v(n);
            for (auto& x : v) x = static_cast<std::int32_t>(rng.below(70000));
            block = tarnwick_fixture::lzf_profile_block(35920.0, 0.5, v).bytes;
        } else {
            block.resize(rng.below(n * 24 + 8));
            for (auto& b : block) b = static_cast<std::uint8_t>(rng.next());
        }
        if (rng.chance(30) && !block.empty()) block[rng.below(block.size())] ^= 0x40;
        raw::SpectrumParams p{1, 0, static_cast<std::uint32_t>(block.size()),
                              // An absurd count stays above the run-length cap, whose allocation up
                              // to the cap is the profile decoder's own.
                              static_cast<std::uint32_t>(rng.chance(5) ? 0x80000000u | rng.next() : n),
                              rng.chance(80) ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(16 + 4 * n))
                                             : std::nullopt};
        tarnwick::Result<raw::Peaks> got = std::unexpected(Error::parse("not run"));
        ASSERT_NO_THROW(got = raw::decode_format_block(block, p, format, rng.chance(80) ? &cal : nullptr));
        if (got) {
            ++successes;
            EXPECT_EQ(got->mz.size(), p.point_count);
            EXPECT_EQ(got->intensity.size(), p.point_count);
        } else {
            expect_clean(got.error());
        }
    }
    EXPECT_GT(successes, 300u);
}

}  // namespace
