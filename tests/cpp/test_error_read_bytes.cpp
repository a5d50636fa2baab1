// The raw layer's error and the bounded reads of block data and whole files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenbrook_core/error.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick_fixture/files.hpp"

namespace {

using tarnwick::Error;
using tarnwick::IoError;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::TempDir;
using tarnwick_fixture::write_file;

TEST(RawError, DisplayTexts) {
    const Error io = Error::io_errno(ENOENT);
    const Error parse = Error::parse("Invalid MSScan magic: 7");
    EXPECT_EQ(io.display(), "I/O error: No such file or directory");
    EXPECT_EQ(parse.display(), "parse error: Invalid MSScan magic: 7");
    EXPECT_EQ(Error::scan(7, "profile", Error::parse("bad run")).display(),
              "scanId=7: profile block: parse error: bad run");
    EXPECT_EQ(Error::scan(4294967295u, "centroid", io).display(),
              "scanId=4294967295: centroid block: I/O error: No such file or directory");
    EXPECT_EQ(Error::io(IoError{0, "failed to fill whole buffer"}).display(),
              "I/O error: failed to fill whole buffer");
}

TEST(RawError, KindsSourceChainAndDebugForm) {
    const Error scan = Error::scan(7, "profile", Error::parse("bad \"run\""));
    EXPECT_EQ(scan.kind(), Error::Kind::Scan);
    EXPECT_EQ(scan.scan_id(), 7u);
    EXPECT_EQ(scan.block(), "profile");
    ASSERT_NE(scan.source(), nullptr);
    EXPECT_EQ(scan.source()->kind(), Error::Kind::Parse);
    EXPECT_EQ(scan.source()->source(), nullptr);
    EXPECT_EQ(Error::io_errno(EACCES).source(), nullptr);
    EXPECT_EQ(Error::io_errno(EACCES).io_code(), EACCES);

    EXPECT_EQ(scan.debug(), R"(Scan { scan_id: 7, block: "profile", source: Parse("bad \"run\"") })");
    EXPECT_EQ(Error::io_errno(ENOENT).debug(), R"(Io("No such file or directory"))");
}

// Copies are deep and independent; an error moves to another thread with its whole chain.
TEST(RawError, CopiesAndMovesKeepTheChain) {
    Error original = Error::scan(9, "centroid", Error::parse("short block"));
    Error copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_NE(copy.source(), original.source());
    copy = Error::parse("other");
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.display(), "scanId=9: centroid block: parse error: short block");

    std::string shown;
    std::thread consumer([moved = std::move(original), &shown] { shown = moved.display(); });
    consumer.join();
    EXPECT_EQ(shown, "scanId=9: centroid block: parse error: short block");
}

// A raw error crosses into the record library whole, as a Vendor payload.
class RawPayload final : public fenbrook_core::VendorPayload {
public:
    explicit RawPayload(Error error) : error_(std::move(error)) {}
    std::string display() const override { return error_.display(); }

private:
    Error error_;
};

TEST(RawError, WrappedAsVendorError) {
    const auto core = fenbrook_core::Error::vendor(
        std::make_shared<RawPayload>(Error::scan(7, "profile", Error::parse("bad run"))));
    EXPECT_EQ(core.display(), "vendor parser error: scanId=7: profile block: parse error: bad run");
}

class ReadBytes : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "MSProfile.bin";
        write_file(path_, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    }
    TempDir dir_;
    std::filesystem::path path_;
};

TEST_F(ReadBytes, RangesWithinTheFile) {
    struct Case {
        std::uint64_t offset, count;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {3, 4, {3, 4, 5, 6}},
        {7, 3, {7, 8, 9}},  // ends exactly at the end of the file
        {0, 0, {}},
        {10, 0, {}},        // at the end
        {25, 0, {}},        // beyond the end, nothing requested
    };
    for (const auto& c : cases) {
        auto bytes = tarnwick::raw::read_bytes(path_, c.offset, c.count);
        ASSERT_TRUE(bytes.has_value()) << c.offset << " " << bytes.error().display();
        EXPECT_EQ(*bytes, c.expected) << c.offset;
    }
}

TEST_F(ReadBytes, RequestsPastTheEndAreParseErrors) {
    struct Case {
        std::uint64_t offset, count, remaining;
    };
    const std::vector<Case> cases = {
        {25, 1, 0},
        {10, 1, 0},
        {8, 3, 2},
        {0, 11, 10},
        {0, std::numeric_limits<std::uint64_t>::max(), 10},  // refused before any allocation
        {std::numeric_limits<std::uint64_t>::max(), 1, 0},
    };
    for (const auto& c : cases) {
        auto bytes = tarnwick::raw::read_bytes(path_, c.offset, c.count);
        ASSERT_FALSE(bytes.has_value()) << c.offset;
        EXPECT_EQ(bytes.error().kind(), Error::Kind::Parse);
        EXPECT_EQ(bytes.error().message(),
                  "read_bytes: requested " + std::to_string(c.count) + " bytes at offset " +
                      std::to_string(c.offset) + " but " + path_.string() + " has only " +
                      std::to_string(c.remaining) + " bytes remaining");
    }
}

TEST_F(ReadBytes, UnreadableFilesAreIoErrors) {
    auto missing = tarnwick::raw::read_bytes(dir_.path() / "MSPeak.bin", 0, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
    EXPECT_EQ(missing.error().io_code(), ENOENT);
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");

    auto directory = tarnwick::raw::read_bytes(dir_.path(), 0, 1);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().kind(), Error::Kind::Io);
    EXPECT_EQ(directory.error().io_code(), EISDIR);
    EXPECT_EQ(directory.error().display(), "I/O error: Is a directory");
}

TEST_F(ReadBytes, WholeFilesAsBytesAndText) {
    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    write_file(dir_.path() / "big.bin", big);
    auto read = tarnwick::raw::read_file(dir_.path() / "big.bin");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, big);

    write_file(dir_.path() / "empty.bin", Bytes{});
    ASSERT_TRUE(tarnwick::raw::read_file(dir_.path() / "empty.bin").has_value());
    EXPECT_TRUE(tarnwick::raw::read_file(dir_.path() / "empty.bin")->empty());

    auto missing = tarnwick::raw::read_file(dir_.path() / "none.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
    auto missing_text = tarnwick::raw::read_text_file(dir_.path() / "none.xml");
    ASSERT_FALSE(missing_text.has_value());
    EXPECT_EQ(missing_text.error().io_code(), ENOENT);
}

TEST_F(ReadBytes, TextFilesMustBeUtf8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"<a>caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80</a>", true},
        {"", true},
        {"\xff", false},
        {"caf\xc3", false},          // truncated at the end
        {"\xc3(", false},            // missing continuation
        {"\xc0\x80", false},         // overlong
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
    };
    for (const auto& c : cases) {
        const auto path = dir_.path() / "Devices.xml";
        write_file(path, c.bytes);
        auto text = tarnwick::raw::read_text_file(path);
        ASSERT_EQ(text.has_value(), c.valid) << testing::PrintToString(c.bytes);
        if (c.valid) {
            EXPECT_EQ(*text, c.bytes);
        } else {
            EXPECT_EQ(text.error().kind(), Error::Kind::Io);
            EXPECT_EQ(text.error().display(), "I/O error: stream did not contain valid UTF-8");
        }
    }
}

}  // namespace
