// The scan index: header checks, record-size detection and the five record layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/raw/msscan.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/msscan.hpp"

namespace {

using tarnwick::Error;
using tarnwick::raw::MSScan;
using tarnwick::raw::ScanRecord;
using tarnwick::raw::SpectrumParams;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::msscan_bytes;
using tarnwick_fixture::ParamsSpec;
using tarnwick_fixture::poke;
using tarnwick_fixture::ScanSpec;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The length in the message is the file size minus global_header_size, not the file size itself.
std::string stride_message(std::size_t payload_len) {
    return "Cannot determine record stride for payload len " + std::to_string(payload_len);
}

// The Parse message of a failed decode ("" on success).
std::string failure(const Bytes& bytes) {
    auto scan = MSScan::from_bytes(bytes);
    // An empty string stands for success, so a caller that expects a message fails by comparison
    // when the bytes decode after all.
    if (scan) return "";
    EXPECT_EQ(scan.error().kind(), Error::Kind::Parse);
    return scan.error().message();
}

// A header followed by `payload` (global_header_size 92).
Bytes with_header(const Bytes& payload) {
    // With no records the stride argument has no effect and just the 92-byte header is written.
    // Byte k of the payload therefore lies at file offset 92 + k.
    Bytes out = msscan_bytes(220, {});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Pins the decoder to values from a real file, independent of the fixture writer that most other
// tests rely on. The header here is 228 bytes, not the fixture's 92, so records must be located
// through the stored header size.
TEST(MSScanRealData, MagentaScanIndex) {
    auto scan = MSScan::from_path(std::filesystem::path(TARNWICK_TEST_DATA) /
                                  "magenta.D/AcqData/MSScan.bin");
    ASSERT_TRUE(scan.has_value()) << scan.error().display();
    EXPECT_EQ(scan->stride, 220u);
    EXPECT_EQ(scan->global_header_size, 228u);
    ASSERT_EQ(scan->records.size(), 3u);
    const std::uint32_t ids[] = {195402, 196369, 197336};
    // The blocks lie back to back: 224023 is the length of the first, and 224023 + 223258 = 447281
    // is where the third begins.
    const std::uint64_t offsets[] = {0, 224023, 447281};
    const std::uint32_t byte_counts[] = {224023, 223258, 212143};
    for (std::size_t i = 0; i < 3; ++i) {
        const ScanRecord& r = scan->records[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.scan_id, ids[i]);
        EXPECT_EQ(r.ms_level, 1u);
        EXPECT_EQ(r.calibration_id, 2);
        EXPECT_EQ(r.ion_polarity, 1);
        EXPECT_EQ(r.base_peak_mz, 734.5049469171407);
        // Target m/z and collision energy are absent because these are MS1 scans, the x range
        // because 220-byte records have none, and the channel id because it belongs to the two
        // shortest layouts.
        EXPECT_FALSE(r.target_mz.has_value());
        EXPECT_FALSE(r.collision_energy.has_value());
        EXPECT_FALSE(r.min_x.has_value());
        EXPECT_FALSE(r.mrm_channel_id.has_value());
        EXPECT_FALSE(r.centroid_params.has_value());
        ASSERT_TRUE(r.profile_params.has_value());
        // The parentheses keep the preprocessor from splitting the braced list at its commas.
        // 510480 is 16 + 4 · 127616.
        EXPECT_EQ(*r.profile_params, (SpectrumParams{1, offsets[i], byte_counts[i], 127616, 510480}));
    }
    EXPECT_EQ(scan->records[0].retention_time_min, 3.2565666666666666);
    EXPECT_EQ(scan->records[0].tic, 93964129.0);
    EXPECT_EQ(scan->records[0].base_peak_intensity, 135604.0);
}

// Separates the two kinds of failure: a file that cannot be opened is an I/O error, while one that
// opens but holds fewer than 92 bytes is a parse error, as if its bytes had been passed in
// directly.
TEST(MSScanFromPath, FileErrorsAreIo) {
    tarnwick_fixture::TempDir dir;
    auto missing = MSScan::from_path(dir.path() / "MSScan.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");

    tarnwick_fixture::write_file(dir.path() / "MSScan.bin", Bytes(50, 0));
    auto small = MSScan::from_path(dir.path() / "MSScan.bin");
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().display(), "parse error: MSScan.bin too small for header");
}

// ---- every field of every layout ---------------------------------------------------------

// Which optional fields a layout has.
struct LayoutRow {
    std::uint32_t stride;
    bool mrm_channel;  // 186, 196
    bool summary;      // tic, base peak, calibration id, precursor fields (216, 220, 284)
    bool x_range;      // second block, min_x, max_x (284)
};

// These are all the strides the decoder accepts. None is a multiple of another, so a payload of
// one record fits exactly one layout.
const std::vector<LayoutRow> kLayouts = {
    {186, true, false, false}, {196, true, false, false}, {216, false, true, false},
    {220, false, true, false}, {284, false, true, true},
};

// Three records with distinct values in every field: an MS1 profile scan whose precursor
// bytes are non-zero anyway, an MS2 centroid scan, and an MS1 scan with a centroid first block
// (and a profile second block in the 284-byte layout).
std::vector<ScanSpec> three_scans() {
    std::vector<ScanSpec> scans(3);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ScanSpec& s = scans[i];
        // Ids 1000, 1007 and 1014 rise by small steps, and the second scan has level 2. Both are
        // needed: a second record with an id that does not rise, or with a level other than 1 or
        // 2, would make the decoder reject the stride.
        s.scan_id = 1000 + 7 * i;
        s.mrm_channel_id = 40 + i;
        s.retention_time_min = 0.5 + i;
        s.tic = 1e6 + i;
        s.base_peak_mz = 300.25 + i;
        s.base_peak_intensity = 5e4 + i;
        // The ids run from −3 to −1, so reading the field as unsigned would show.
        s.calibration_id = -3 + static_cast<std::int32_t>(i);
        s.ion_polarity = static_cast<std::int32_t>(i % 2);
        s.collision_energy = 20.5 + i;
        s.target_mz = 445.125 + i;
        s.min_x = 50.0 + i;
        s.max_x = 1700.0 + i;
    }
    scans[0].ms_level = 1;
    // The offset is above 2^32, so a reader that keeps just 32 bits would return 16. The first
    // block of the second scan serves the same purpose for centroid data.
    scans[0].first_block = ParamsSpec{1, 0x1'0000'0010ull, 1234, 5678, 9012};
    scans[0].second_block = ParamsSpec{2, 77, 88, 99, 0};
    scans[1].ms_level = 2;
    scans[1].first_block = ParamsSpec{3, 123456789012ull, 321, 40, 0};
    scans[2].ms_level = 1;
    // The formats are in the opposite order to the first scan. This shows that the format id, not
    // the position in the record, decides which slot a block fills.
    scans[2].first_block = ParamsSpec{2, 5, 6, 7, 0};
    scans[2].second_block = ParamsSpec{1, 8, 9, 10, 11};
    return scans;
}

SpectrumParams params_of(const ParamsSpec& p) {
    SpectrumParams out{p.format_id, p.offset, p.byte_count, p.point_count, std::nullopt};
    // Formats other than 1 have no uncompressed size, so the result must leave it empty, even if
    // the spec holds a number there.
    if (p.format_id == 1) out.uncompressed_byte_count = p.uncompressed_byte_count;
    return out;
}

TEST(MSScanLayouts, EveryFieldOfEveryLayout) {
    const std::vector<ScanSpec> scans = three_scans();
    for (const LayoutRow& row : kLayouts) {
        SCOPED_TRACE(row.stride);
        // A header of 100 bytes instead of the usual 92 shows that records start where the header
        // field says, not at a fixed offset.
        auto scan = MSScan::from_bytes(msscan_bytes(row.stride, scans, 100));
        ASSERT_TRUE(scan.has_value()) << scan.error().display();
        EXPECT_EQ(scan->stride, row.stride);
        EXPECT_EQ(scan->global_header_size, 100u);
        ASSERT_EQ(scan->records.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const ScanSpec& s = scans[i];
            const ScanRecord& r = scan->records[i];
            // Builds the expected optional: the written value if the layout has the field,
            // otherwise empty. An absent field must thus be truly empty, not zero.
            auto when = [](bool present, auto value) {
                return present ? std::optional(value) : std::nullopt;
            };
            EXPECT_EQ(r.scan_id, s.scan_id);
            EXPECT_EQ(r.retention_time_min, s.retention_time_min);
            EXPECT_EQ(r.ms_level, s.ms_level);
            EXPECT_EQ(r.ion_polarity, s.ion_polarity);
            EXPECT_EQ(r.mrm_channel_id, when(row.mrm_channel, s.mrm_channel_id));
            EXPECT_EQ(r.tic, when(row.summary, s.tic));
            EXPECT_EQ(r.base_peak_mz, when(row.summary, s.base_peak_mz));
            EXPECT_EQ(r.base_peak_intensity, when(row.summary, s.base_peak_intensity));
            EXPECT_EQ(r.calibration_id, when(row.summary, s.calibration_id));
            // Only MS2 and up carry precursor fields, whatever the MS1 bytes hold.
            EXPECT_EQ(r.collision_energy, when(row.summary && s.ms_level >= 2, s.collision_energy));
            EXPECT_EQ(r.target_mz, when(row.summary && s.ms_level >= 2, s.target_mz));
            EXPECT_EQ(r.min_x, when(row.x_range, s.min_x));
            EXPECT_EQ(r.max_x, when(row.x_range, s.max_x));
        }
        const auto& r = scan->records;
        EXPECT_EQ(r[0].profile_params, params_of(*scans[0].first_block));
        EXPECT_EQ(r[1].profile_params, std::nullopt);
        EXPECT_EQ(r[1].centroid_params, params_of(*scans[1].first_block));
        // The other layouts have no room for a second block, so what the specs put there must not
        // turn up in their records.
        if (row.x_range) {
            EXPECT_EQ(r[0].centroid_params, params_of(*scans[0].second_block));
            EXPECT_EQ(r[2].profile_params, params_of(*scans[2].second_block));
        } else {
            EXPECT_EQ(r[0].centroid_params, std::nullopt);
            EXPECT_EQ(r[2].profile_params, std::nullopt);
        }
        EXPECT_EQ(r[2].centroid_params, params_of(*scans[2].first_block));
    }
}

// A payload of exactly one record is taken without looking at any plausibility.
TEST(MSScanLayouts, SingleRecordNeedsNoPlausibleSecond) {
    for (const LayoutRow& row : kLayouts) {
        ScanSpec s;
        // As a second record this would be refused on both counts, for its id and for level 0. As
        // the sole record it must pass, because the payload length alone settles the stride.
        s.scan_id = kU32Max;
        s.ms_level = 0;
        auto scan = MSScan::from_bytes(msscan_bytes(row.stride, {s}));
        ASSERT_TRUE(scan.has_value()) << row.stride;
        EXPECT_EQ(scan->stride, row.stride);
        ASSERT_EQ(scan->records.size(), 1u);
        EXPECT_EQ(scan->records[0].scan_id, kU32Max);
        EXPECT_EQ(scan->records[0].ms_level, 0u);
    }
}

TEST(MSScanLayouts, PolarityWidthAndSign) {
    struct Case {
        std::uint32_t stride;
        std::int32_t stored;  // 16 bits in the 186-byte layout
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {186, -1, -1},          // 0xFFFF sign-extends
        {186, -32768, -32768},
        {186, 2, 2},
        {196, -1, -1},
        {220, 7, 7},            // unrecognised values pass through
        {284, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases) {
        ScanSpec s;
        s.ion_polarity = c.stored;
        auto scan = MSScan::from_bytes(msscan_bytes(c.stride, {s}));
        ASSERT_TRUE(scan.has_value());
        EXPECT_EQ(scan->records[0].ion_polarity, c.expected) << c.stride << " " << c.stored;
    }
    // The 186-byte layout reads 16 bits at 62 only: the bytes of the 32-bit field are ignored.
    Bytes bytes = msscan_bytes(186, {ScanSpec{}});
    // Read as 32 bits from offset 62, these bytes would give 0x5678FFFF; read as 16 bits they give
    // −1.
    poke<std::uint16_t>(bytes, 92 + 62, 0xFFFF);
    poke<std::uint32_t>(bytes, 92 + 64, 0x12345678);
    EXPECT_EQ(MSScan::from_bytes(bytes)->records[0].ion_polarity, -1);
}

// Format 1 fills the profile slot, 2 and 3 the centroid slot, and other ids neither. In the
// 284-byte layout the second block is applied after the first, so it wins when both claim the same
// slot, while an unrecognised second block leaves the first in place.
TEST(MSScanLayouts, BlocksAreAssignedByFormatId) {
    struct Case {
        std::uint32_t stride;
        std::uint32_t first_format;
        std::optional<std::uint32_t> second_format;  // 284 only
        std::optional<int> profile_from;             // 1 or 2: which block fills the slot
        std::optional<int> centroid_from;
    };
    const std::vector<Case> cases = {
        {220, 0, {}, {}, {}},
        {220, 4, {}, {}, {}},
        {216, 0xFFFFFFFF, {}, {}, {}},
        {196, 2, {}, {}, 1},
        {186, 3, {}, {}, 1},
        {186, 0x10001, {}, 1, {}},  // stored as 16 bits: reads back as format 1
        {284, 1, 1, 2, {}},         // the second block replaces the first
        {284, 3, 2, {}, 2},
        {284, 0, 4, {}, {}},
        {284, 1, 0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stride << " " << c.first_format);
        ScanSpec s;
        const ParamsSpec first{c.first_format, 11, 12, 13, 14};
        const ParamsSpec second{c.second_format.value_or(0), 21, 22, 23, 24};
        s.first_block = first;
        if (c.second_format) s.second_block = second;
        Bytes bytes = msscan_bytes(c.stride, {s});
        // Bytes after a 20-byte block are read only for format 1.
        const std::size_t first_at = c.stride == 186 ? 136 : c.stride == 196 ? 144 : c.stride == 216 ? 152 : 156;
        const std::size_t tail = c.stride == 186 ? 18 : 20;
        // The second test spares 0x10001 in the 186-byte layout: stored in 16 bits it becomes
        // format 1, whose size field is really read and must keep its value of 14.
        if (c.first_format != 1 && static_cast<std::uint16_t>(c.first_format) != 1)
            poke<std::uint32_t>(bytes, 92 + first_at + tail, 0xDEADBEEF);
        auto scan = MSScan::from_bytes(bytes);
        ASSERT_TRUE(scan.has_value());
        const ScanRecord& r = scan->records[0];
        auto expected = [&](std::optional<int> from) -> std::optional<SpectrumParams> {
            if (!from) return std::nullopt;
            ParamsSpec p = *from == 1 ? first : second;
            // Applies the same narrowing to the expectation before params_of looks at the id.
            // 0x10001 becomes 1 and so keeps its uncompressed size.
            if (c.stride == 186) p.format_id = static_cast<std::uint16_t>(p.format_id);
            return params_of(p);
        };
        EXPECT_EQ(r.profile_params, expected(c.profile_from));
        EXPECT_EQ(r.centroid_params, expected(c.centroid_from));
    }
}

// ---- header and stride failures ----------------------------------------------------------

TEST(MSScanErrors, MessagesExactly) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::string message;
    };
    // Writes each field if the buffer has room for it, so the same helper makes files too short to
    // have a header. The other bytes stay zero.
    auto header = [](std::size_t size, std::uint32_t magic, std::uint32_t global_header_size) {
        Bytes b(size, 0);
        if (size >= 4) poke<std::uint32_t>(b, 0, magic);
        if (size >= 92) poke<std::uint32_t>(b, 88, global_header_size);
        return b;
    };
    // Two default specs have equal ids, which makes the second record implausible although 440
    // bytes divide evenly by 220.
    Bytes duplicate_ids = msscan_bytes(220, {ScanSpec{}, ScanSpec{}});
    // The checks run in this order: length, magic, header size, stride. A header size equal to the
    // file length passes its check, but the empty payload then fails as having no stride, so a
    // file without records is an error and not an empty index.
    const std::vector<Case> cases = {
        {"empty", {}, "MSScan.bin too small for header"},
        {"91 bytes", header(91, 257, 0), "MSScan.bin too small for header"},
        {"magic 256", header(92, 256, 92), "Invalid MSScan magic: 256"},
        {"magic max", header(500, kU32Max, 92), "Invalid MSScan magic: 4294967295"},
        {"header past end", header(92, 257, 93), "MSScan.bin truncated header"},
        {"header max", header(1000, 257, kU32Max), "MSScan.bin truncated header"},
        {"header only", header(92, 257, 92), stride_message(0)},
        {"payload 3", header(95, 257, 92), stride_message(3)},
        {"payload 4", header(96, 257, 92), stride_message(4)},
        {"no stride divides", header(92 + 221, 257, 92), stride_message(221)},
        {"implausible second", duplicate_ids, stride_message(440)},
        {"header beyond payload", header(200, 257, 150), stride_message(50)},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.bytes), c.message) << c.name;
    auto error = MSScan::from_bytes(header(92, 256, 92)).error();
    EXPECT_EQ(error.display(), "parse error: Invalid MSScan magic: 256");
}

// ---- stride detection ---------------------------------------------------------------------

TEST(MSScanStride, SecondRecordPlausibility) {
    struct Case {
        std::uint32_t first_id, second_id;
        std::uint16_t second_level;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {100, 101, 1, true},
        {100, 101, 2, true},
        {100, 101, 0, false},
        {100, 101, 3, false},
        {100, 100, 1, false},     // equal ids
        {100, 99, 1, false},      // decreasing
        {100, 100099, 1, true},   // just inside the window
        {100, 100100, 1, false},  // exceeds the first by 100000
        {0, 99999, 1, true},
        {0, 100000, 1, false},
        // Near the top the limit saturates at 4294967295 instead of wrapping around.
        {4294900000u, 4294967294u, 1, true},
        {4294900000u, kU32Max, 1, false},
        {kU32Max - 100000, kU32Max - 1, 1, true},
        {kU32Max - 1, kU32Max, 2, false},
        {kU32Max, 0, 1, false},
    };
    for (const auto& c : cases) {
        ScanSpec first, second;
        first.scan_id = c.first_id;
        second.scan_id = c.second_id;
        second.ms_level = c.second_level;
        first.ms_level = 7;  // the first record's own fields are not tested
        // 440 is divisible by none of the other strides. A refused second record therefore leaves
        // no candidate, and the whole file fails instead of falling back to another layout.
        auto scan = MSScan::from_bytes(msscan_bytes(220, {first, second}));
        EXPECT_EQ(scan.has_value(), c.accepted) << c.first_id << " -> " << c.second_id << " level "
                                                << c.second_level;
        if (!c.accepted) {
            EXPECT_EQ(failure(msscan_bytes(220, {first, second})), stride_message(440));
        }
    }
}

// Only the second record is tested; later records are taken as they are.
TEST(MSScanStride, LaterRecordsAreNotTested) {
    // Four records of 196 bytes make 784, which no other stride divides. The second record is
    // plausible and settles the layout; the third and fourth break the id order and the level
    // range and must still come through unchanged.
    std::vector<ScanSpec> scans(4);
    scans[0].scan_id = 10;
    scans[1].scan_id = 11;
    scans[2].scan_id = 3;
    scans[2].ms_level = 9;
    scans[3].scan_id = 0;
    scans[3].ms_level = 0;
    auto scan = MSScan::from_bytes(msscan_bytes(196, scans));
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->records.size(), 4u);
    EXPECT_EQ(scan->records[2].scan_id, 3u);
    EXPECT_EQ(scan->records[2].ms_level, 9u);
}

// 15620 bytes are 55 records of 284 or 71 of 220: 284 wins when its second record is
// plausible, 220 otherwise. Built by hand: ids and levels of both candidate second records.
TEST(MSScanStride, AmbiguousPayloadOf15620Bytes) {
    struct Case {
        std::uint16_t level_at_284;  // ms_level of the second 284-byte record
        std::uint16_t level_at_220;
        std::uint32_t expected_stride;  // 0: no stride
    };
    const std::vector<Case> cases = {
        {1, 1, 284}, {2, 0, 284}, {0, 1, 220}, {3, 2, 220}, {0, 0, 0},
    };
    for (const auto& c : cases) {
        Bytes payload(15620, 0);
        // The second record would start at 284 or at 220 depending on the stride, with its level
        // 20 bytes further on. The four fields do not overlap, and the ids 501 and 502 differ, so
        // the decoded id reveals which start was used.
        poke<std::uint32_t>(payload, 0, 500);
        poke<std::uint32_t>(payload, 284, 501);
        poke<std::uint16_t>(payload, 284 + 20, c.level_at_284);
        poke<std::uint32_t>(payload, 220, 502);
        poke<std::uint16_t>(payload, 220 + 20, c.level_at_220);
        auto scan = MSScan::from_bytes(with_header(payload));
        if (c.expected_stride == 0) {
            EXPECT_EQ(failure(with_header(payload)), stride_message(15620));
            continue;
        }
        ASSERT_TRUE(scan.has_value());
        EXPECT_EQ(scan->stride, c.expected_stride);
        EXPECT_EQ(scan->records.size(), 15620u / c.expected_stride);
        EXPECT_EQ(scan->records[1].scan_id, c.expected_stride == 284 ? 501u : 502u);
    }

    // The same with fixture-written 220-byte records: their second 284-byte "record" is implausible.
    std::vector<ScanSpec> scans(71);
    // The ids must be set because equal ones would make the second 220-byte record implausible
    // too.
    for (std::uint32_t i = 0; i < 71; ++i) scans[i].scan_id = 1 + i;
    auto scan = MSScan::from_bytes(msscan_bytes(220, scans));
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->stride, 220u);
    EXPECT_EQ(scan->records.size(), 71u);
}

// ---- record area overlapping the header ---------------------------------------------------

TEST(MSScanHeader, RecordAreaStartingAtTheMagic) {
    // global_header_size 0: the first record's scan_id is the magic itself.
    Bytes bytes(440, 0);
    poke<std::uint32_t>(bytes, 0, 257);
    poke<double>(bytes, 12, 1.25);
    poke<std::uint16_t>(bytes, 20, 1);
    poke<std::uint32_t>(bytes, 88, 0);
    // The first id is fixed at 257 by the magic, so the second has to be larger, and it needs
    // level 1 or 2 for the stride to be accepted.
    poke<std::uint32_t>(bytes, 220, 258);
    poke<std::uint16_t>(bytes, 220 + 20, 2);
    auto scan = MSScan::from_bytes(bytes);
    ASSERT_TRUE(scan.has_value()) << scan.error().display();
    EXPECT_EQ(scan->global_header_size, 0u);
    EXPECT_EQ(scan->stride, 220u);
    ASSERT_EQ(scan->records.size(), 2u);
    EXPECT_EQ(scan->records[0].scan_id, 257u);
    EXPECT_EQ(scan->records[0].retention_time_min, 1.25);
    EXPECT_EQ(scan->records[1].scan_id, 258u);
    EXPECT_EQ(scan->records[1].ms_level, 2u);
}

TEST(MSScanHeader, RecordAreaOverlappingTheHeader) {
    // global_header_size 50: one 186-byte record from offset 50 whose fields cover header bytes.
    Bytes bytes(50 + 186, 0);
    poke<std::uint32_t>(bytes, 0, 257);
    poke<std::uint32_t>(bytes, 50, 4242);                       // scan_id
    poke<std::uint32_t>(bytes, 50 + 4, 17);                     // mrm_channel_id
    poke<std::uint16_t>(bytes, 50 + 20, 2);                     // ms_level
    poke<std::uint32_t>(bytes, 88, 50);                         // record offset 38: not a field
    poke<std::int16_t>(bytes, 50 + 62, -1);                     // polarity
    poke<std::uint16_t>(bytes, 50 + 136, 1);                    // short block, format 1
    // Eight different bytes, so a wrong byte order, a shifted start or a 32-bit read would each
    // give another number. In the short block the offset follows the 2-byte format id directly.
    poke<std::uint64_t>(bytes, 50 + 138, 0x0102030405060708ull);
    poke<std::uint32_t>(bytes, 50 + 154, 99);                   // uncompressed byte count
    auto scan = MSScan::from_bytes(bytes);
    ASSERT_TRUE(scan.has_value()) << scan.error().display();
    EXPECT_EQ(scan->global_header_size, 50u);
    EXPECT_EQ(scan->stride, 186u);
    ASSERT_EQ(scan->records.size(), 1u);
    const ScanRecord& r = scan->records[0];
    EXPECT_EQ(r.scan_id, 4242u);
    EXPECT_EQ(r.mrm_channel_id, 17u);
    EXPECT_EQ(r.ms_level, 2u);
    EXPECT_EQ(r.ion_polarity, -1);
    // Byte count and point count are 0 because the buffer was zeroed and nothing was written
    // there.
    EXPECT_EQ(r.profile_params, (SpectrumParams{1, 0x0102030405060708ull, 0, 0, 99}));

    // A 216-byte record at offset 60 puts the header's size field inside its tic (record 28..35).
    Bytes q(60 + 216, 0);
    poke<std::uint32_t>(q, 0, 257);
    // File offset 88 is record offset 28, so the value 60 serves both as the header size and as
    // the low half of the tic.
    poke<std::uint32_t>(q, 88, 60);
    poke<std::uint32_t>(q, 60 + 32, 0x40000000);  // high half of tic: 2.0 with the low half 60
    auto qs = MSScan::from_bytes(q);
    ASSERT_TRUE(qs.has_value());
    double tic;
    // Takes the expected tic from the buffer itself, since the header size makes it slightly more
    // than 2.0. memcpy avoids the alignment and aliasing rules that a cast pointer would break.
    std::memcpy(&tic, q.data() + 88, 8);
    EXPECT_EQ(qs->records[0].tic, tic);
}

// ---- robustness ---------------------------------------------------------------------------

// The message the decoder must give for these bytes when it fails, derived from the header alone.
std::string expected_failure(const Bytes& b) {
    // The checks must stand in the decoder's own order, since damaged input often breaks several
    // rules at once and just the first is reported.
    if (b.size() < 92) return "MSScan.bin too small for header";
    std::uint32_t magic, header;
    std::memcpy(&magic, b.data(), 4);
    std::memcpy(&header, b.data() + 88, 4);
    if (magic != 257) return "Invalid MSScan magic: " + std::to_string(magic);
    if (header > b.size()) return "MSScan.bin truncated header";
    // The previous check guarantees that header is at most the file size, so this unsigned
    // subtraction cannot wrap.
    return stride_message(b.size() - header);
}

// Returns void so that ASSERT macros can be used. These leave just this function, so callers must
// test HasFatalFailure before going on. The counter rises only for inputs that decode.
void check_outcome(const Bytes& bytes, int& decoded) {
    auto scan = MSScan::from_bytes(bytes);
    if (!scan) {
        ASSERT_EQ(scan.error().kind(), Error::Kind::Parse);
        ASSERT_EQ(scan.error().message(), expected_failure(bytes));
        return;
    }
    // Whatever the input, a success must be consistent in itself: a known stride, a payload made
    // of whole records, and one entry for each.
    const std::size_t payload = bytes.size() - scan->global_header_size;
    ASSERT_TRUE(scan->stride == 284 || scan->stride == 220 || scan->stride == 216 ||
                scan->stride == 196 || scan->stride == 186);
    ASSERT_EQ(payload % scan->stride, 0u);
    ASSERT_EQ(scan->records.size(), payload / scan->stride);
    ++decoded;
    for (const ScanRecord& r : scan->records) {
        // The slots restrict the format: a profile block has id 1 and an uncompressed size, a
        // centroid block has id 2 or 3 and none. Random format ids must not break this.
        if (r.profile_params) {
            ASSERT_EQ(r.profile_params->format_id, 1u);
            ASSERT_TRUE(r.profile_params->uncompressed_byte_count.has_value());
        }
        if (r.centroid_params) {
            ASSERT_TRUE(r.centroid_params->format_id == 2 || r.centroid_params->format_id == 3);
            ASSERT_FALSE(r.centroid_params->uncompressed_byte_count.has_value());
        }
    }
}

TEST(MSScanFuzz, TruncatedRandomAndMutatedInputs) {
    // The seed is fixed and the output of mt19937 is laid down by the standard, so each run starts
    // from the same sequence of numbers.
    std::mt19937 rng(0x5ca11d);
    std::vector<Bytes> seeds;
    for (const LayoutRow& row : kLayouts) seeds.push_back(msscan_bytes(row.stride, three_scans()));
    int cases = 0;
    int decoded = 0;

    // Every truncation of one file per layout.
    for (const Bytes& seed : seeds) {
        // The upper bound is inclusive, so the whole file is tried as well as the empty one. Some
        // cuts still decode, for example the one that leaves exactly one record.
        for (std::size_t n = 0; n <= seed.size(); ++n, ++cases) {
            check_outcome(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)), decoded);
            if (HasFatalFailure()) return;
        }
    }
    // 55 records of 284 bytes: 15620 bytes of payload, also 71 records of 220.
    std::vector<ScanSpec> many(55);
    for (std::uint32_t i = 0; i < 55; ++i) many[i].scan_id = 100 + i;
    seeds.push_back(msscan_bytes(284, many));
    // Random bytes, half of them with a valid magic and a small header size.
    for (int i = 0; i < 3000; ++i, ++cases) {
        Bytes b(rng() % 1200);
        for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
        if (b.size() >= 92 && i % 2 == 0) {
            poke<std::uint32_t>(b, 0, 257);
            // The range reaches up to 7 bytes past the end, so both valid and truncated headers
            // occur. Without the forced magic, random bytes would almost always stop at the magic
            // check.
            poke<std::uint32_t>(b, 88, rng() % static_cast<std::uint32_t>(b.size() + 8));
        }
        check_outcome(b, decoded);
        if (HasFatalFailure()) return;
    }
    // Mutations of valid files: byte flips, header-size changes, appended or removed bytes.
    for (int i = 0; i < 4000; ++i, ++cases) {
        Bytes b = seeds[rng() % seeds.size()];
        // The first three kinds of mutation overwrite one to eight bytes, change the header size
        // up to 299 bytes past the end, or append up to 599 copies of one byte. The last removes
        // bytes from the front, which shifts all fields, and leaves at least one byte.
        switch (rng() % 4) {
            case 0:
                for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k)
                    b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
                break;
            case 1: poke<std::uint32_t>(b, 88, rng() % static_cast<std::uint32_t>(b.size() + 300)); break;
            case 2: b.resize(b.size() + rng() % 600, static_cast<std::uint8_t>(rng())); break;
            default: b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size())); break;
        }
        check_outcome(b, decoded);
        if (HasFatalFailure()) return;
    }
    // The truncations give 3771 cases, one for each length of the five files, and the two loops
    // add 7000. A much lower count would mean that a loop had been cut short.
    EXPECT_GT(cases, 9000);
    EXPECT_GT(decoded, 500);  // the inputs reach the record decoder, not only the header checks
}

}  // namespace
