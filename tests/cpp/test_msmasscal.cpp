// MSMassCal.bin: the record table behind the 72-byte header.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/raw/msmasscal.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick_fixture/calfiles.hpp"

namespace {

using tarnwick::raw::msmasscal::MassCalRecord;
using tarnwick::raw::msmasscal::parse_bytes;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::MassCalRecordSpec;
using tarnwick_fixture::msmasscal_bytes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::vector<double> kFull = {0.000572828777461133, 1017.4063219081, 19573.4992527375,
                                   93949.2315149798,     0.0194084226842458, -1.59817794359326E-06,
                                   3.21261224707076E-11, -3.5241336728705E-21, 0.0, 0.0};

MassCalRecordSpec record(std::vector<double> coefficients, std::optional<std::uint32_t> count = std::nullopt,
                         double filler = 0.0) {
    return MassCalRecordSpec{std::move(coefficients), count, filler};
}

TEST(MsMassCalTest, RefusesMalformedFilesWithExactMessages) {
    struct Case {
        const char* label;
        Bytes bytes;
        const char* message;
    };
    Bytes third_too_many = msmasscal_bytes({record(kFull), record(kFull), record(kFull, 11), record(kFull)});
    const std::vector<Case> cases = {
        {"empty", Bytes{}, "MSMassCal.bin is 0 bytes, shorter than its 72-byte header"},
        {"71 bytes", Bytes(71, 0), "MSMassCal.bin is 71 bytes, shorter than its 72-byte header"},
        {"83-byte payload", msmasscal_bytes({}, 83),
         "MSMassCal.bin payload of 83 bytes is not a multiple of the 84-byte record"},
        {"one record and a bit", msmasscal_bytes({record(kFull)}, 1),
         "MSMassCal.bin payload of 85 bytes is not a multiple of the 84-byte record"},
        {"third record claims 11", third_too_many,
         "MSMassCal.bin record 2 claims 11 coefficients; at most 10 fit"},
        {"largest count", msmasscal_bytes({record({}, 4294967295u)}),
         "MSMassCal.bin record 0 claims 4294967295 coefficients; at most 10 fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = parse_bytes(c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), tarnwick::Error::Kind::Parse);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(MsMassCalTest, DecodesRecordsOfAnyCount) {
    // A header of exactly 72 bytes is an empty table.
    const auto empty = parse_bytes(msmasscal_bytes({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // Counts 10, 0 and 4: the slots past the count are ignored whatever they hold; values such
    // as NaN and infinities are taken as stored.
    const std::vector<double> odd = {kNaN, -kInf, -0.0, 1e-300};
    const auto r = parse_bytes(msmasscal_bytes({record(kFull), record({}, 0, 99.0), record(odd, std::nullopt, kInf)}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].coefficients, kFull);
    EXPECT_TRUE((*r)[1].coefficients.empty());
    const std::vector<double>& c = (*r)[2].coefficients;
    ASSERT_EQ(c.size(), 4u);
    EXPECT_TRUE(std::isnan(c[0]));
    EXPECT_EQ(c[1], -kInf);
    EXPECT_TRUE(std::signbit(c[2]) && c[2] == 0.0);
    EXPECT_EQ(c[3], 1e-300);
}

TEST(MsMassCalTest, RealFileCutShortOfItsLastRecordIsRefused) {
    const auto bytes =
        tarnwick::raw::read_file(std::filesystem::path(TARNWICK_TEST_DATA) / "magenta.D/AcqData/MSMassCal.bin");
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    ASSERT_EQ(bytes->size(), 328u);
    const auto r = parse_bytes(*bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "MSMassCal.bin payload of 256 bytes is not a multiple of the 84-byte record");

    // Its three whole records are ordinary ten-value records.
    const Bytes whole(bytes->begin(), bytes->begin() + 72 + 3 * 84);
    const auto records = parse_bytes(whole);
    ASSERT_TRUE(records.has_value()) << records.error().message();
    ASSERT_EQ(records->size(), 3u);
    for (const MassCalRecord& rec : *records) EXPECT_EQ(rec.coefficients.size(), 10u);
}

}  // namespace
