// Profile blocks: the real instrument's run-length blocks, the run-length stream item by item,
// the choice between the two forms, and the LZF array form.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick_fixture/blocks.hpp"

namespace {

using tarnwick::Error;
using tarnwick::raw::CalibrationSource;
using tarnwick::raw::decode_profile_block;
using tarnwick::raw::decode_run_length;
using tarnwick::raw::is_run_length_marker;
using tarnwick::raw::kMaxRunLengthPoints;
using tarnwick::raw::SpectrumParams;
using tarnwick::raw::TofCalibration;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::counted_marker;
using tarnwick_fixture::kRunLengthMarker;
using tarnwick_fixture::lzf_literal_bytes;
using tarnwick_fixture::profile_array_bytes;
using tarnwick_fixture::RunLengthWriter;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The cap is 16777215, or 2^24 − 1, so this is 2^24, the smallest point count that must be
// refused.
constexpr std::uint32_t kAboveCap = kMaxRunLengthPoints + 1;

// ASSERT macros expand to a bare return and so cannot be used in a function that returns a value.
// A refused coefficient set is therefore reported with EXPECT.
TofCalibration calibration(std::array<double, 10> coefficients, std::uint32_t flags) {
    auto cal = TofCalibration::from_coefficients(coefficients, flags, CalibrationSource::DefaultMassCal);
    EXPECT_TRUE(cal.has_value());
    return *cal;
}

// m/z = (0.5 · t)²: exact for the flight times used below, so m/z shows the axis.
TofCalibration half_t_squared() { return calibration({0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0); }

// DefaultMassCal.xml entry 2 of magenta.D.
TofCalibration magenta_calibration() {
    return calibration({0.000572828777461133, 1017.4063219081, 19573.4992527375, 93949.2315149798,
                        0.0194084226842458, -1.59817794359326E-06, 3.21261224707076E-11,
                        -3.5241336728705E-21, 2.07715767354812E-50, -1.99149674726875E-55},
                       3095);
}

// Format 1 marks a profile block. Offset and byte count stay 0 because decode_profile_block
// receives the block's bytes directly; just the point count and the uncompressed size matter to
// these tests.
SpectrumParams params(std::uint32_t n, std::optional<std::uint32_t> uncompressed) {
    return SpectrumParams{1, 0, 0, n, uncompressed};
}

// Drops x0 and dx, two 8-byte doubles, so that the view starts at the marker word. The result does
// not own its bytes: the block must outlive it and hold at least 16 bytes. The shortest one passed
// here has 23.
std::span<const std::uint8_t> stream_of(const Bytes& block) {
    return std::span<const std::uint8_t>(block).subspan(16);
}

// Ties two files of one acquisition together: the scan index says where each block lies and what
// its sum and highest peak should be, and the decoded block must reproduce both. The literal
// arrays repeat the index values, so a mistake shared by the two readers would still show.
TEST(ProfileRealData, MagentaBlocksMatchRecordedTicAndBasePeak) {
    const std::filesystem::path acq = std::filesystem::path(TARNWICK_TEST_DATA) / "magenta.D/AcqData";
    auto scan = tarnwick::raw::MSScan::from_path(acq / "MSScan.bin");
    ASSERT_TRUE(scan.has_value()) << scan.error().display();
    ASSERT_EQ(scan->records.size(), 3u);
    const TofCalibration cal = magenta_calibration();
    const double tics[] = {93964129, 96850008, 76670233};
    const float base_peaks[] = {135604, 149410, 106116};
    for (std::size_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const auto& record = scan->records[s];
        const SpectrumParams& p = *record.profile_params;
        auto block = tarnwick::raw::read_bytes(acq / "MSProfile.bin", p.offset, p.byte_count);
        ASSERT_TRUE(block.has_value()) << block.error().display();
        // The low 24 bits, 0x01F280, are 127616, the number of points. These blocks therefore
        // carry the counted form of the marker, not the fixed word.
        EXPECT_EQ(tarnwick::raw::load_le<std::uint32_t>(block->data() + 16), 0x9001F280u);

        // Instruments often record 0 as the uncompressed size of run-length blocks.
        for (std::uint32_t uncompressed : {*p.uncompressed_byte_count, 0u}) {
            // The recorded size is 510480 = 16 + 4 · 127616, the length of the plain array form.
            // Decoding must give the same result with that value and with 0, because the marker
            // and the axis decide the form before the size is looked at.
            SpectrumParams q = p;
            q.uncompressed_byte_count = uncompressed;
            auto peaks = decode_profile_block(*block, q, cal);
            ASSERT_TRUE(peaks.has_value()) << peaks.error().display();
            ASSERT_EQ(peaks->intensity.size(), 127616u);
            ASSERT_EQ(peaks->mz.size(), 127616u);
            double sum = 0;
            std::size_t top = 0;
            for (std::size_t i = 0; i < peaks->intensity.size(); ++i) {
                sum += peaks->intensity[i];
                // The strict comparison keeps the first of several equal maxima, so the m/z
                // checked below belongs to the earliest highest point.
                if (peaks->intensity[i] > peaks->intensity[top]) top = i;
            }
            // Exact equality is justified: the intensities are whole numbers below 2^24, which a
            // float holds exactly, and their sum is far below 2^53, the limit for whole numbers in
            // a double.
            EXPECT_EQ(sum, tics[s]);
            EXPECT_EQ(sum, *record.tic);
            EXPECT_EQ(peaks->intensity[top], base_peaks[s]);
            EXPECT_NEAR(peaks->mz[top], *record.base_peak_mz, 1e-4);

            // The vectorised axis gives exactly the point-by-point evaluation.
            const double x0 = tarnwick::raw::load_le<double>(block->data());
            const double dx = tarnwick::raw::load_le<double>(block->data() + 8);
            // The flight time must be formed as i · dx + x0 in double, as here. Adding dx
            // repeatedly would round differently, and the comparison is for identical bits, not
            // for closeness.
            for (std::size_t i = 0; i < peaks->mz.size(); ++i)
                ASSERT_EQ(peaks->mz[i], cal.mz(static_cast<double>(i) * dx + x0)) << i;
        }
    }
}

// The fixed word 0x9002FF00 fits any point count. Otherwise the top byte must be 0x90 and the low
// 24 bits must equal those of n, so 16777216 + 5 matches a count of 5. The last case is the fixed
// word with its bytes reversed, which must not pass.
TEST(RunLengthMarker, FixedWordOrCountInLowBits) {
    struct Case {
        std::uint32_t word;
        std::uint64_t n;
        bool marker;
    } cases[] = {
        {0x9002FF00u, 4, true},         {0x9002FF00u, 127616, true},   {0x9001F280u, 127616, true},
        {0x9001F280u, 127617, false},   {0x9101F280u, 127616, false},  {0x8F01F280u, 127616, false},
        {0x90000005u, 16777216 + 5, true}, {0x90000000u, 16777216, true}, {0x00FF0290u, 4, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_run_length_marker(c.word, c.n), c.marker) << std::hex << c.word << std::dec << " " << c.n;
}

struct StreamCase {
    const char* name;
    Bytes block;  // a whole run-length block: x0 100, dx 0.5
    std::uint32_t n;
    // Kept as 64-bit integers, the type decode_run_length returns. The float result of the block
    // decoder is compared after converting these, so one list serves both decoders.
    std::vector<std::int64_t> intensities;  // expected when error is empty
    std::string error;
};

// Each stream goes through both decoders: decode_run_length (64-bit intensities) and
// decode_profile_block, whose own run-length path must give the same values (as floats) and the
// same errors. The block records an uncompressed size of 0, which run-length blocks may.
TEST(RunLengthStream, DecodesAndRejectsByTable) {
    // The start field holds the negated index of the first point: −2 leaves points 0 and 1 at zero
    // and puts the first value at point 2. Hence a positive start is an error, reported as a
    // negative point.
    const auto rl = [](std::uint32_t marker = kRunLengthMarker, std::int32_t start = 0) {
        return RunLengthWriter(100.0, 0.5, marker, start);
    };
    // As an 8-byte item this is the most negative control word. Its magnitude 2^63 is 4 · (2^61 −
    // 1) + 4, which reads as a skip of 2^61 − 1 points and selector 4, the one for 8 bytes. The
    // magnitude does not fit a signed 64-bit integer, so a plain negation would overflow.
    const std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    // With no items a block is 24 bytes: 16 of axis, 4 of marker, 4 of start.
    Bytes header_only = rl().take();
    // At 23 bytes the marker is whole but the start lacks one byte. The block decoder needs 20
    // bytes to see the marker, so it still picks the run-length form, and both decoders must then
    // report the same missing marker.
    Bytes cut_marker(header_only.begin(), header_only.begin() + 23);
    const Bytes beyond_float = rl().value(16777217).take();
    // Items are 4 bytes wide at first. A non-negative item sets the current point and moves on; a
    // negative one skips points, which stay zero, and sets the width of the items after it. In the
    // first case 10 and 20 fill points 0 and 1, control(1, 1) skips point 2 and switches to single
    // bytes, and 7 lands on point 3. Reaching n exactly by start, skip or value is fine; going
    // past it, or setting a point there, is an error.
    const StreamCase cases[] = {
        {"values, skip with width change", rl().value(10).value(20).control(1, 1).value(7).take(), 4,
         {10, 20, 0, 7}, ""},
        {"start beyond point 0", rl(kRunLengthMarker, -2).value(9).take(), 3, {0, 0, 9}, ""},
        {"start at the last point + 1", rl(kRunLengthMarker, -3).take(), 3, {0, 0, 0}, ""},
        {"no items", header_only, 3, {0, 0, 0}, ""},
        {"-4 (= control 0, 8) switches to 8 bytes", rl().control(0, 8).value(1099511627777).take(), 2,
         {1099511627777, 0}, ""},
        {"-1 (= control 0, 1) switches to 1 byte", rl().control(0, 1).value(5).value(127).take(), 2,
         {5, 127}, ""},
        {"2-byte items", rl().control(0, 2).value(300).value(32767).take(), 2, {300, 32767}, ""},
        {"skip to the end accepted", rl().control(3, 4).take(), 3, {0, 0, 0}, ""},
        {"zero items", rl().value(0).value(4).take(), 2, {0, 4}, ""},
        {"counted marker", rl(counted_marker(2)).value(1).value(2).take(), 2, {1, 2}, ""},
        {"precision lost above 2^24", beyond_float, 1, {16777217}, ""},
        {"positive start", rl(kRunLengthMarker, 1).take(), 3, {},
         "run-length profile stream starts at point -1 of 3"},
        {"start beyond n", rl(kRunLengthMarker, -4).take(), 3, {},
         "run-length profile stream starts at point 4 of 3"},
        {"start at int32 min", rl(kRunLengthMarker, std::numeric_limits<std::int32_t>::min()).take(), 3, {},
         "run-length profile stream starts at point 2147483648 of 3"},
        {"value after skip to end", rl().control(3, 4).value(1).take(), 3, {},
         "run-length profile stream sets point 3 of 3"},
        {"too many values", rl().value(1).value(2).value(3).take(), 2, {},
         "run-length profile stream sets point 2 of 2"},
        {"skip past the end", rl().value(1).control(3, 4).take(), 3, {},
         "run-length profile stream skips 3 points from point 1 of 3"},
        {"largest 8-byte skip", rl().control(0, 8).item(int64_min).take(), 3, {},
         "run-length profile stream skips 2305843009213693951 points from point 0 of 3"},
        {"2 bytes left at width 4", rl().value(1).raw(Bytes{0x01, 0x00}).take(), 3, {},
         "run-length profile stream truncated: 2 bytes left at width 4"},
        {"7 bytes left at width 8", rl().control(0, 8).raw(Bytes(7, 0)).take(), 3, {},
         "run-length profile stream truncated: 7 bytes left at width 8"},
        {"1 byte left at width 2", rl().control(0, 2).value(1).raw(Bytes{0x05}).take(), 3, {},
         "run-length profile stream truncated: 1 bytes left at width 2"},
        {"marker without start", cut_marker, 3, {}, "run-length profile stream has no marker"},
        {"above the point cap", header_only, kAboveCap, {},
         "run-length profile block of 16777216 points exceeds the size cap"},
    };
    const TofCalibration cal = half_t_squared();
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = decode_run_length(stream_of(c.block), c.n);
        auto peaks = decode_profile_block(c.block, params(c.n, 0), cal);
        if (!c.error.empty()) {
            ASSERT_FALSE(values.has_value());
            ASSERT_FALSE(peaks.has_value());
            EXPECT_EQ(values.error().kind(), Error::Kind::Parse);
            EXPECT_EQ(values.error().message(), c.error);
            // Comparing with the other decoder's error, not with the table again, pins the two
            // paths to each other.
            EXPECT_EQ(peaks.error(), values.error());
            continue;
        }
        ASSERT_TRUE(values.has_value()) << values.error().display();
        ASSERT_TRUE(peaks.has_value()) << peaks.error().display();
        // Compares the whole vector, so its length must be n as well. Points the stream leaves
        // unset count as zeros in the expected list.
        EXPECT_EQ(*values, c.intensities);
        ASSERT_EQ(peaks->intensity.size(), c.n);
        ASSERT_EQ(peaks->mz.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(peaks->intensity[i], static_cast<float>(c.intensities[i])) << i;
            // Every step is exact in binary, so the m/z can be compared without a tolerance. For i
            // = 3, t is 101.5 and the m/z is 0.25 · 10302.25 = 2575.5625.
            const double t = 100.0 + 0.5 * static_cast<double>(i);
            EXPECT_EQ(peaks->mz[i], 0.25 * t * t) << i;
        }
    }
    // 16777217 has no float: it becomes 16777216.
    EXPECT_EQ(decode_profile_block(beyond_float, params(1, 0), cal)->intensity.at(0), 16777216.0f);
}

// decode_run_length can be called without the form choice made by decode_profile_block, so it has
// to reject a bad marker itself. The words are little-endian: 00 FF 02 90 is 0x9002FF00. The
// refused streams are empty, one byte short of marker and start, counted for 4 points when n is 5,
// or marked with top byte 0x91. The last case uses n equal to the cap and fails on its start
// field, which shows that the cap check let it through.
TEST(RunLengthStream, PublicDecoderChecksItsOwnMarker) {
    struct Case {
        Bytes stream;
        std::uint64_t n;
        std::string error;
    } cases[] = {
        {{}, 3, "run-length profile stream has no marker"},
        {{0x00, 0xFF, 0x02, 0x90, 0, 0, 0}, 3, "run-length profile stream has no marker"},
        {{0x04, 0x00, 0x00, 0x90, 0, 0, 0, 0}, 5, "run-length profile stream has no marker"},
        {{0x00, 0xFF, 0x02, 0x91, 0, 0, 0, 0}, 3, "run-length profile stream has no marker"},
        // The point cap is checked first, and the cap itself is allowed.
        {{}, kAboveCap, "run-length profile block of 16777216 points exceeds the size cap"},
        {{0x00, 0xFF, 0x02, 0x90, 1, 0, 0, 0}, kMaxRunLengthPoints,
         "run-length profile stream starts at point -1 of 16777215"},
    };
    for (const Case& c : cases) {
        auto values = decode_run_length(c.stream, c.n);
        ASSERT_FALSE(values.has_value());
        EXPECT_EQ(values.error().message(), c.error);
    }
}

// The largest block the point limit allows: 24 bytes (axis, the counted marker of 2^24 − 1, start)
// that declare 2^24 − 1 points, all zero. One point more fails before anything is allocated.
TEST(RunLengthStream, PointLimitItselfDecodes) {
    const TofCalibration cal = half_t_squared();
    const Bytes at_limit = RunLengthWriter(100.0, 0.5, counted_marker(kMaxRunLengthPoints)).take();
    ASSERT_EQ(at_limit.size(), 24u);
    auto peaks = decode_profile_block(at_limit, params(kMaxRunLengthPoints, 0), cal);
    ASSERT_TRUE(peaks.has_value()) << peaks.error().display();
    ASSERT_EQ(peaks->intensity.size(), kMaxRunLengthPoints);
    ASSERT_EQ(peaks->mz.size(), kMaxRunLengthPoints);
    // No item sets a point, so each of them must come out as zero. This would catch an output
    // buffer that is sized but not cleared.
    EXPECT_EQ(std::count(peaks->intensity.begin(), peaks->intensity.end(), 0.0f), kMaxRunLengthPoints);
    // The last index is n − 1 = 16777214, so the last flight time is 8388607 + 100 = 8388707. The
    // index is still exact after conversion to double.
    const double last_t = static_cast<double>(kMaxRunLengthPoints - 1) * 0.5 + 100.0;
    EXPECT_EQ(peaks->mz.back(), cal.mz(last_t));

    // The low 24 bits of 2^24 are all zero, so the marker still matches this n. The block is thus
    // taken as run-length and refused by the cap; with a marker that did not match, it would go to
    // the LZF path and give another message.
    const Bytes above = RunLengthWriter(100.0, 0.5, counted_marker(kAboveCap)).take();
    auto refused = decode_profile_block(above, params(kAboveCap, 0), cal);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "run-length profile block of 16777216 points exceeds the size cap");
}

// A placeholder for the table, not a message of the decoder. Cases with this value get their
// expected text from calling the LZF decompressor on the same block.
constexpr const char* kAsLzf = "(as LZF)";

struct BlockCase {
    const char* name;
    Bytes block;
    SpectrumParams params;
    std::string error;  // "" for success
    std::vector<float> intensities;
    // The defaults fit the first two successful cases. A negative x0 is valid in the array form,
    // whereas it rules out the run-length form.
    double x0 = -3.0;  // the axis of a successful decode
    double dx = 0.25;
};

TEST(ProfileBlock, ArrayFormAndFormChoiceByTable) {
    using tarnwick_fixture::lzf_profile_block;
    // Array intensities are signed 32-bit, so −7 must survive. 2147483647 has no float and rounds
    // to 2147483648. Four values need 16 + 4 · 4 = 32 bytes.
    const std::vector<std::int32_t> values = {5, -7, 0, 2147483647};
    // The tail adds bytes after the last intensity. An uncompressed size above the need is
    // accepted as long as decompression yields that size: 6 extra bytes go with a recorded size of
    // 38.
    const auto lzf = [&](double x0, double dx, std::size_t tail = 0) {
        return lzf_profile_block(x0, dx, values, tail).bytes;
    };
    // A run-length block whose axis rules that form out, so that it is taken as LZF.
    const auto marked = [](double x0, double dx) { return RunLengthWriter(x0, dx).value(1).take(); };
    const Bytes literal = lzf_literal_bytes(profile_array_bytes(1.0, 0.5, values));
    // Without its last byte the final literal run promises more input than there is.
    const Bytes literal_cut(literal.begin(), literal.end() - 1);

    const std::vector<float> expected = {5.0f, -7.0f, 0.0f, 2147483648.0f};
    const std::string kMissing = "Missing UncompressedByteCount for profile block";
    // The order of checks shows in the table. A missing size fails even with no points; then zero
    // points succeed whatever the block holds, here a lone FF. The size is compared with 16 + 4n
    // before decompression, in more than 32 bits, since the largest n needs 17179869196 bytes. The
    // axis is judged on the decompressed values. The marker cases at the end each break one
    // condition of the run-length form: length, count, or a finite positive x0 and dx.
    const BlockCase cases[] = {
        {"array form", lzf(-3.0, 0.25), params(4, 32), "", expected},
        {"array form with a tail", lzf(-3.0, 0.25, 6), params(4, 38), "", expected},
        {"array form, literal runs", literal, params(4, 32), "", expected, 1.0, 0.5},
        {"no uncompressed size", lzf(1, 1), params(4, std::nullopt), kMissing, {}},
        {"no uncompressed size, no points", {}, params(0, std::nullopt), kMissing, {}},
        {"no points", {0xFF}, params(0, 0), "", {}},
        {"one point needs 20 bytes", lzf(1, 1), params(1, 19),
         "UncompressedByteCount 19 too short for 1 points (needs 20)", {}},
        {"zero size for the array form", lzf(1, 1), params(4, 0),
         "UncompressedByteCount 0 too short for 4 points (needs 32)", {}},
        {"largest point count", {}, params(0xFFFFFFFFu, 0xFFFFFFFFu),
         "UncompressedByteCount 4294967295 too short for 4294967295 points (needs 17179869196)", {}},
        {"NaN x0", lzf(kNaN, 0.5), params(4, 32), "invalid profile axis: x0=NaN, dx=0.5", {}},
        {"infinite x0", lzf(-kInf, 0.5), params(4, 32), "invalid profile axis: x0=-inf, dx=0.5", {}},
        {"zero dx", lzf(-3, 0), params(4, 32), "invalid profile axis: x0=-3, dx=0", {}},
        {"negative zero dx", lzf(2, -0.0), params(4, 32), "invalid profile axis: x0=2, dx=-0", {}},
        {"negative dx", lzf(2, -0.5), params(4, 32), "invalid profile axis: x0=2, dx=-0.5", {}},
        {"infinite dx", lzf(2, kInf), params(4, 32), "invalid profile axis: x0=2, dx=inf", {}},
        {"LZF damage", literal_cut, params(4, 32), "LZF: literal run out of bounds", {}},
        {"LZF shorter than promised", literal, params(4, 36), "LZF: decompressed length 32 != expected 36", {}},
        // Taken as the array form: the error is that of decompressing the block.
        {"block shorter than 20 bytes", Bytes(19, 0), params(4, 32), kAsLzf, {}},
        {"counted marker for another n", RunLengthWriter(100, 0.5, counted_marker(5)).take(),
         params(4, 32), kAsLzf, {}},
        {"marker, x0 zero", marked(0, 0.5), params(1, 20), kAsLzf, {}},
        {"marker, x0 negative", marked(-1, 0.5), params(1, 20), kAsLzf, {}},
        {"marker, x0 NaN", marked(kNaN, 0.5), params(1, 20), kAsLzf, {}},
        {"marker, x0 infinite", marked(kInf, 0.5), params(1, 20), kAsLzf, {}},
        {"marker, dx zero", marked(100, 0), params(1, 20), kAsLzf, {}},
        {"marker, dx negative", marked(100, -0.5), params(1, 20), kAsLzf, {}},
        {"marker, dx infinite", marked(100, kInf), params(1, 20), kAsLzf, {}},
    };
    const TofCalibration cal = half_t_squared();
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto peaks = decode_profile_block(c.block, c.params, cal);
        if (!c.error.empty()) {
            ASSERT_FALSE(peaks.has_value());
            EXPECT_EQ(peaks.error().kind(), Error::Kind::Parse);
            if (c.error == kAsLzf) {
                // The size can be dereferenced because each case with the placeholder records one.
                auto raw = tarnwick::raw::lzf::decompress(c.block, *c.params.uncompressed_byte_count);
                ASSERT_FALSE(raw.has_value());
                EXPECT_EQ(peaks.error().message(), raw.error().message());
                // rfind with position 0 tests for a prefix. It makes sure that the shared message
                // really comes from the LZF decoder.
                EXPECT_EQ(peaks.error().message().rfind("LZF: ", 0), 0u) << peaks.error().message();
            } else {
                EXPECT_EQ(peaks.error().message(), c.error);
            }
            continue;
        }
        ASSERT_TRUE(peaks.has_value()) << peaks.error().display();
        EXPECT_EQ(peaks->intensity, c.intensities);
        ASSERT_EQ(peaks->mz.size(), c.intensities.size());
        for (std::size_t i = 0; i < peaks->mz.size(); ++i)
            EXPECT_EQ(peaks->mz[i], cal.mz(static_cast<double>(i) * c.dx + c.x0));
    }
}

// A valid LZF block may carry the marker at bytes 16..19: here a 32-byte literal run places
// 3F 00 00 90 there (the counted marker for 63 points), while the stored "x0" (the control byte
// and the first 7 bytes of x0 = 1.0) is negative, so the block is the array form it really is.
TEST(ProfileBlock, MarkerInAnLzfBlockWithNegativeStoredX0) {
    std::vector<std::int32_t> values(63, 2);
    // Stored byte 0 is the control byte, so stored bytes 16..19 are array bytes 15..18: the top
    // byte of dx = 0.5, which is 3F, and the low three bytes of this value, 00 00 90.
    // Little-endian that is 0x9000003F, a count of 63.
    values[0] = 0x00900000;
    const Bytes block = lzf_literal_bytes(profile_array_bytes(1.0, 0.5, values));
    // These two checks guard the setup. If the fixture's encoding changed and the marker or the
    // negative x0 vanished, the test would still decode the block but no longer exercise the
    // choice.
    ASSERT_TRUE(is_run_length_marker(tarnwick::raw::load_le<std::uint32_t>(block.data() + 16), 63));
    ASSERT_LT(tarnwick::raw::load_le<double>(block.data()), 0.0);
    auto peaks = decode_profile_block(block, params(63, 16 + 4 * 63), half_t_squared());
    ASSERT_TRUE(peaks.has_value()) << peaks.error().display();
    ASSERT_EQ(peaks->intensity.size(), 63u);
    ASSERT_EQ(peaks->mz.size(), 63u);
    EXPECT_EQ(peaks->intensity[0], 9437184.0f);
    EXPECT_EQ(peaks->intensity[62], 2.0f);
    EXPECT_EQ(peaks->mz[2], 0.25 * 2.0 * 2.0);
}

// The fixture's encoders against the decoder, on the realistic spectrum the benchmarks use.
TEST(ProfileBlock, RealisticSpectrumRoundTripsInBothForms) {
    const auto profile = tarnwick_fixture::realistic_profile(120000, 3);
    const std::uint32_t n = 120000;
    // The second block turns off the fixture's shortcuts for zeros and for the start and uses the
    // counted marker, so the same spectrum is decoded from a different stream. All three blocks
    // must yield the same intensities.
    tarnwick_fixture::RunLengthOptions all_items;
    all_items.skip_zeros = false;
    all_items.start_at_first = false;
    all_items.marker = counted_marker(n);
    const tarnwick_fixture::ProfileBlock blocks[] = {
        tarnwick_fixture::run_length_block(profile.x0, profile.dx, profile.intensities),
        tarnwick_fixture::run_length_block(profile.x0, profile.dx, profile.intensities, all_items),
        tarnwick_fixture::lzf_profile_block(profile.x0, profile.dx, profile.intensities32()),
    };
    // As stored by instruments: about 1.8 bytes a point in run-length form.
    const double bytes_per_point = static_cast<double>(blocks[0].bytes.size()) / n;
    EXPECT_GT(bytes_per_point, 1.6);
    EXPECT_LT(bytes_per_point, 2.0);

    const TofCalibration cal = magenta_calibration();
    for (const auto& block : blocks) {
        auto peaks = decode_profile_block(block.bytes, block.spectrum_params(), cal);
        ASSERT_TRUE(peaks.has_value()) << peaks.error().display();
        ASSERT_EQ(peaks->intensity.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(peaks->intensity[i], static_cast<float>(profile.intensities[i])) << i;
        EXPECT_EQ(peaks->mz[n - 1], cal.mz(static_cast<double>(n - 1) * profile.dx + profile.x0));
    }
}

}  // namespace
