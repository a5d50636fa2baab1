// Seeded random and mutated blocks for the three block decoders: no crash, no exception, only
// the errors the decoders define, and the same answers as the reference paths (liblzf for LZF
// streams, decode_run_length for the profile block's own run-length path).
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <lzf.h>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/raw/mspeak.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/rng.hpp"

namespace {

using tarnwick::Error;
using tarnwick::raw::SpectrumParams;
using tarnwick::raw::TofCalibration;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::Rng;

// Replaces every number of a message (integers, decimals, NaN, inf, with a sign) by '#'; digits
// inside a word ("x0") stay.
std::string shape(const std::string& message) {
    std::string out;
    for (std::size_t i = 0; i < message.size();) {
        if (i > 0 && std::isalnum(static_cast<unsigned char>(message[i - 1]))) {
            out += message[i++];
            continue;
        }
        std::size_t j = i;
        if (message[j] == '-') ++j;
        std::size_t k = j;
        if (message.compare(k, 3, "NaN") == 0 || message.compare(k, 3, "inf") == 0) {
            k += 3;
        } else {
            while (k < message.size() && std::isdigit(static_cast<unsigned char>(message[k]))) ++k;
            if (k > j && k + 1 < message.size() && message[k] == '.' &&
                std::isdigit(static_cast<unsigned char>(message[k + 1]))) {
                ++k;
                while (k < message.size() && std::isdigit(static_cast<unsigned char>(message[k]))) ++k;
            }
        }
        if (k > j) {
            out += '#';
            i = k;
        } else {
            out += message[i++];
        }
    }
    return out;
}

const std::set<std::string> kLzfShapes = {
    "LZF: expected decompressed length # exceeds cap of #",
    "LZF: literal run out of bounds",
    "LZF: invalid back reference",
    "LZF: truncated length byte",
    "LZF: truncated reference byte",
    "LZF: match run exceeds output bounds",
    "LZF: decompressed length # != expected #",
};

const std::set<std::string> kRunLengthShapes = {
    "run-length profile block of # points exceeds the size cap",
    "run-length profile stream has no marker",
    "run-length profile stream starts at point # of #",
    "run-length profile stream truncated: # bytes left at width #",
    "run-length profile stream sets point # of #",
    "run-length profile stream skips # points from point # of #",
};

const std::set<std::string> kProfileShapes = [] {
    std::set<std::string> s = {
        "Missing UncompressedByteCount for profile block",
        "UncompressedByteCount # too short for # points (needs #)",
        "invalid profile axis: x0=#, dx=#",
    };
    s.insert(kLzfShapes.begin(), kLzfShapes.end());
    s.insert(kRunLengthShapes.begin(), kRunLengthShapes.end());
    return s;
}();

const std::set<std::string> kPeakShapes = {
    "Unknown peak format ID: #",
    "Truncated MSPeak.bin block",
    "Q-TOF centroid block has no mass calibration",
};


// Checks an error against the allowed message shapes and records its shape in `seen`.
void expect_error(const Error& e, const std::set<std::string>& shapes, std::set<std::string>& seen) {
    EXPECT_EQ(e.kind(), Error::Kind::Parse);
    EXPECT_TRUE(shapes.count(shape(e.message()))) << "unexpected message: " << e.message();
    seen.insert(shape(e.message()));
}

// Flips, overwrites, cuts, extends or splices a block.
void mutate(Bytes& b, Rng& rng) {
    static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x1F, 0x20, 0x7F, 0x80, 0xE0, 0xFE, 0xFF, 0x90};
    const unsigned rounds = 1 + static_cast<unsigned>(rng.below(4));
    for (unsigned r = 0; r < rounds; ++r) {
        switch (rng.below(5)) {
            case 0:
                if (!b.empty()) b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1:
                if (!b.empty()) b[rng.below(b.size())] = kInteresting[rng.below(std::size(kInteresting))];
                break;
            case 2: b.resize(rng.below(b.size() + 1)); break;
            case 3:
                for (std::size_t k = rng.below(9); k > 0; --k) b.push_back(static_cast<std::uint8_t>(rng.next()));
                break;
            default:
                if (b.size() > 2) {
                    const std::size_t from = rng.below(b.size()), to = rng.below(b.size());
                    const std::size_t len = rng.below(std::min(b.size() - std::max(from, to), std::size_t{16}) + 1);
                    std::memmove(b.data() + to, b.data() + from, len);
                }
        }
    }
}

std::vector<std::int64_t> random_intensities(Rng& rng, std::size_t n) {
    std::vector<std::int64_t> v(n);
    for (auto& x : v) {
        switch (rng.below(6)) {
            case 0:
            case 1: x = 0; break;
            case 2: x = static_cast<std::int64_t>(rng.below(128)); break;
            case 3: x = static_cast<std::int64_t>(rng.below(40000)); break;
            case 4: x = static_cast<std::int64_t>(rng.below(3000000000ull)); break;
            default: x = static_cast<std::int64_t>(rng.next() >> 2);
        }
    }
    return v;
}

Bytes random_bytes(Rng& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng.next());
    return b;
}

// The decoded intensities of the run-length path, or its error, through the public decoder.
void check_against_public_run_length(std::span<const std::uint8_t> block, const SpectrumParams& p,
                                     const tarnwick::Result<tarnwick::raw::Peaks>& got) {
    auto reference = tarnwick::raw::decode_run_length(block.subspan(16), p.point_count);
    if (!reference) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), reference.error());
        return;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->intensity.size(), reference->size());
    for (std::size_t i = 0; i < reference->size(); ++i)
        ASSERT_EQ(got->intensity[i], static_cast<float>((*reference)[i])) << i;
}

TEST(BlocksFuzz, ProfileBlocks) {
    Rng rng(20240611);
    const auto coefficients = tarnwick_fixture::realistic_calibration_coefficients();
    const TofCalibration cal = *TofCalibration::from_coefficients(
        coefficients, tarnwick_fixture::kRealisticCalibrationFlags, tarnwick::raw::CalibrationSource::DefaultMassCal);
    std::size_t run_length_form = 0, successes = 0;
    std::set<std::string> seen;
    for (int iter = 0; iter < 3000; ++iter) {
        const std::size_t n = rng.below(300);
        const auto values = random_intensities(rng, n);
        Bytes block;
        std::uint32_t uncompressed = static_cast<std::uint32_t>(16 + 4 * n);
        switch (rng.below(4)) {
            case 0:
            case 1: {
                tarnwick_fixture::RunLengthOptions options;
                options.skip_zeros = rng.chance(70);
                options.start_at_first = rng.chance(70);
                if (rng.chance(50)) options.marker = tarnwick_fixture::counted_marker(n);
                block = tarnwick_fixture::run_length_block(35920.0, 0.5, values, options).bytes;
                if (rng.chance(50)) uncompressed = 0;
                break;
            }
            case 2: {
                std::vector<std::int32_t> v32(values.begin(), values.end());
                const double x0s[] = {35920.0, -1.0, std::nan("")};
                block = tarnwick_fixture::lzf_profile_block(x0s[rng.below(3)], 0.5, v32).bytes;
                break;
            }
            default: block = random_bytes(rng, rng.below(64));
        }
        if (rng.chance(80)) mutate(block, rng);

        SpectrumParams p{1, 0, static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(n), uncompressed};
        switch (rng.below(12)) {
            case 0: p.uncompressed_byte_count.reset(); break;
            case 1: p.uncompressed_byte_count = static_cast<std::uint32_t>(rng.below(2000)); break;
            case 2: p.uncompressed_byte_count = 536870913u + static_cast<std::uint32_t>(rng.below(1000)); break;
            case 3: p.point_count = static_cast<std::uint32_t>(n + rng.below(5)) - 2u; break;
            case 4: p.point_count = 134217729u; break;
            default: break;
        }

        tarnwick::Result<tarnwick::raw::Peaks> got = std::unexpected(Error::parse("not run"));
        ASSERT_NO_THROW(got = tarnwick::raw::decode_profile_block(block, p, cal));
        if (got) {
            ++successes;
            EXPECT_EQ(got->intensity.size(), p.point_count);
            EXPECT_EQ(got->mz.size(), p.point_count);
        } else {
            expect_error(got.error(), kProfileShapes, seen);
        }
        // Where the block is in run-length form, the fast path answers as the public decoder.
        if (p.uncompressed_byte_count && p.point_count > 0 && block.size() >= 20 &&
            tarnwick::raw::is_run_length_marker(tarnwick::raw::load_le<std::uint32_t>(block.data() + 16), p.point_count)) {
            const double x0 = tarnwick::raw::load_le<double>(block.data());
            const double dx = tarnwick::raw::load_le<double>(block.data() + 8);
            if (std::isfinite(x0) && x0 > 0 && std::isfinite(dx) && dx > 0) {
                ++run_length_form;
                check_against_public_run_length(block, p, got);
            }
        }
        // The public decoder alone, on whatever follows byte 16.
        if (block.size() >= 16) {
            auto values64 = tarnwick::raw::decode_run_length(std::span(block).subspan(16), p.point_count);
            if (!values64) expect_error(values64.error(), kRunLengthShapes, seen);
        }
    }
    // The mix reaches both forms, both outcomes and every message but LZF's own (tested below).
    EXPECT_GT(run_length_form, 700u);
    EXPECT_GT(successes, 400u);
    for (const std::string& s : kProfileShapes) {
        if (!kLzfShapes.count(s)) {
            EXPECT_TRUE(seen.count(s)) << "never produced: " << s;
        }
    }
}

TEST(BlocksFuzz, LzfStreams) {
    Rng rng(7);
    std::size_t agreed = 0;
    std::set<std::string> seen;
    for (int iter = 0; iter < 4000; ++iter) {
        // Compressible data (runs, repeats) and noise.
        Bytes original(rng.below(1200));
        for (std::size_t i = 0; i < original.size(); ++i)
            original[i] = rng.chance(60) && i > 4 ? original[i - 1 - rng.below(4)] : static_cast<std::uint8_t>(rng.below(4));
        Bytes stream = rng.chance(85) ? tarnwick_fixture::lzf_compress_bytes(original) : random_bytes(rng, rng.below(40));
        if (rng.chance(70)) mutate(stream, rng);
        std::uint64_t expected = original.size();
        if (rng.chance(20)) expected = rng.below(800);
        if (rng.chance(2)) expected = 536870913;

        tarnwick::Result<std::vector<std::uint8_t>> ours = std::unexpected(Error::parse("not run"));
        ASSERT_NO_THROW(ours = tarnwick::raw::lzf::decompress(stream, expected));
        if (ours) {
            EXPECT_EQ(ours->size(), expected);
        } else {
            expect_error(ours.error(), kLzfShapes, seen);
        }
        // Where liblzf expands the stream to exactly the expected size, so must we, identically.
        if (expected <= 4096 && !stream.empty()) {
            Bytes theirs(expected + 1);
            const unsigned size = lzf_decompress(stream.data(), static_cast<unsigned>(stream.size()), theirs.data(),
                                                 static_cast<unsigned>(theirs.size()));
            if (size == expected && expected > 0) {
                ++agreed;
                ASSERT_TRUE(ours.has_value()) << ours.error().display();
                theirs.resize(size);
                EXPECT_EQ(*ours, theirs);
            }
        }
    }
    EXPECT_GT(agreed, 800u);
    EXPECT_EQ(seen, kLzfShapes);
}

TEST(BlocksFuzz, PeakBlocks) {
    Rng rng(99);
    std::set<std::string> seen;
    const TofCalibration cal = *TofCalibration::from_coefficients(
        tarnwick_fixture::realistic_calibration_coefficients(), tarnwick_fixture::kRealisticCalibrationFlags,
        tarnwick::raw::CalibrationSource::MassCalRecord);
    for (int iter = 0; iter < 3000; ++iter) {
        const Bytes block = random_bytes(rng, rng.below(200));
        SpectrumParams p{static_cast<std::uint32_t>(rng.below(6)), 0, static_cast<std::uint32_t>(block.size()),
                         static_cast<std::uint32_t>(rng.chance(5) ? rng.next() : rng.below(20)), std::nullopt};
        const TofCalibration* c = rng.chance(70) ? &cal : nullptr;
        tarnwick::Result<tarnwick::raw::Peaks> got = std::unexpected(Error::parse("not run"));
        ASSERT_NO_THROW(got = tarnwick::raw::decode_peak_block(block, p, c));
        if (got) {
            EXPECT_EQ(got->mz.size(), p.point_count);
            EXPECT_EQ(got->intensity.size(), p.point_count);
        } else {
            expect_error(got.error(), kPeakShapes, seen);
        }
    }
    EXPECT_EQ(seen, kPeakShapes);
}

}  // namespace
