// LZF decompression: every kind of damage with its message, the size cap, and the wide copies of
// back references checked against a byte-at-a-time expansion and against liblzf.
// This file replaces operator new and delete with malloc and free to watch allocation sizes;
// g++ cannot see that they are replaced and would warn at every inlined new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <lzf.h>

#include "tarnwick/raw/lzf.hpp"
#include "tarnwick_fixture/blocks.hpp"

// The largest single allocation made while `g_watching` is set: the decoder's output buffer.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void* operator new(std::size_t size) {
    if (g_watching.load(std::memory_order_relaxed) && size > g_largest.load(std::memory_order_relaxed))
        g_largest.store(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tarnwick::Error;
using tarnwick::raw::lzf::decompress;
using tarnwick::raw::lzf::max_expansion;
using tarnwick_fixture::Bytes;
using tarnwick_fixture::lzf_literal_bytes;

// A back reference item copying `count` (3..264) bytes from `distance` (1..8192) back.
Bytes back_reference(std::size_t count, std::size_t distance) {
    const std::size_t len = count - 2;
    const std::size_t d = distance - 1;
    if (len < 7) return {static_cast<std::uint8_t>(len << 5 | d >> 8), static_cast<std::uint8_t>(d)};
    return {static_cast<std::uint8_t>(7 << 5 | d >> 8), static_cast<std::uint8_t>(len - 7),
            static_cast<std::uint8_t>(d)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Case {
    const char* name;
    Bytes input;
    std::uint64_t expected_len;
    std::string error;  // "" when the output is expected
    Bytes output;
};

TEST(Lzf, DecodesAndRejectsByTable) {
    const Bytes a265(265, 0x41);
    const Bytes far = lzf_literal_bytes(Bytes(300, 1));  // 300 bytes of output
    const Case cases[] = {
        {"literal then overlapping reference", {0x00, 0x41, 0x20, 0x00}, 4, "", {0x41, 0x41, 0x41, 0x41}},
        {"longest reference via length byte", {0x00, 0x41, 0xE0, 0xFF, 0x00}, 265, "", a265},
        {"empty output ignores garbage", {0xFF, 0xFF}, 0, "", {}},
        {"empty input, empty output", {}, 0, "", {}},
        {"input past a full output ignored", {0x00, 0x41, 0xFF}, 1, "", {0x41}},
        {"empty input", {}, 5, "LZF: decompressed length 0 != expected 5", {}},
        {"input ends early", {0x00, 0x41}, 2, "LZF: decompressed length 1 != expected 2", {}},
        {"literal longer than input", {0x02, 0x41, 0x42}, 3, "LZF: literal run out of bounds", {}},
        {"literal longer than output", {0x02, 0x41, 0x42, 0x43}, 2, "LZF: literal run out of bounds", {}},
        {"reference first, complete", {0x20, 0x00}, 10, "LZF: invalid back reference", {}},
        {"reference first, no distance", {0x20}, 10, "LZF: invalid back reference", {}},
        {"reference first, no length", {0xE0}, 10, "LZF: invalid back reference", {}},
        {"high distance above output", {0x00, 0x41, 0x21}, 10, "LZF: invalid back reference", {}},
        {"distance above output", {0x01, 0x41, 0x42, 0x20, 0x05}, 10, "LZF: invalid back reference", {}},
        {"length byte missing", {0x00, 0x41, 0xE0}, 20, "LZF: truncated length byte", {}},
        {"distance byte missing", {0x00, 0x41, 0x20}, 10, "LZF: truncated reference byte", {}},
        {"distance missing after length", {0x00, 0x41, 0xE0, 0x05}, 20, "LZF: truncated reference byte", {}},
        {"reference past output", {0x00, 0x41, 0x20, 0x00}, 3, "LZF: match run exceeds output bounds", {}},
        // Far from both ends of input and output.
        {"far, high distance above output", concat({far, {0x22, 0x00}, Bytes(400, 0)}), 1000,
         "LZF: invalid back reference", {}},
        {"far, distance above output", concat({far, {0x21, 0xFF}, Bytes(400, 0)}), 1000,
         "LZF: invalid back reference", {}},
        {"over the cap", {}, 536870913,
         "LZF: expected decompressed length 536870913 exceeds cap of 536870912", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = decompress(c.input, c.expected_len);
        if (c.error.empty()) {
            ASSERT_TRUE(out.has_value()) << out.error().display();
            EXPECT_EQ(*out, c.output);
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind(), Error::Kind::Parse);
            EXPECT_EQ(out.error().message(), c.error);
        }
    }
}

TEST(Lzf, CapItselfIsAllowed) {
    auto out = decompress({}, tarnwick::raw::lzf::kMaxOutput);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "LZF: decompressed length 0 != expected 536870912");
}

// Every distance (overlapping or not) and copy length, at the start, in the middle and at the end
// of long and short outputs (so with and without room for wide copies): the result must be the
// byte-at-a-time copy.
TEST(Lzf, BackReferencesEqualByteAtATimeCopy) {
    for (std::size_t distance = 1; distance <= 20; ++distance) {
        for (std::size_t count : {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 100u, 264u}) {
            for (std::size_t trailing : {0u, 1u, 10u, 400u}) {
                for (std::size_t lead : {0u, 400u}) {
                Bytes literal(lead + distance);
                for (std::size_t i = 0; i < literal.size(); ++i)
                    literal[i] = static_cast<std::uint8_t>(0x10 + i % 23);
                Bytes expected = literal;
                for (std::size_t i = 0; i < count; ++i) expected.push_back(expected[expected.size() - distance]);
                Bytes tail(trailing);
                for (std::size_t i = 0; i < trailing; ++i) tail[i] = static_cast<std::uint8_t>(0xE0 + i % 7);
                expected.insert(expected.end(), tail.begin(), tail.end());
                Bytes input = concat({lzf_literal_bytes(literal), back_reference(count, distance),
                                      lzf_literal_bytes(tail)});
                auto out = decompress(input, expected.size());
                ASSERT_TRUE(out.has_value()) << distance << " " << count << " " << out.error().display();
                ASSERT_EQ(*out, expected) << "distance " << distance << " count " << count
                                          << " trailing " << trailing << " lead " << lead;
                }
            }
        }
    }
}

// The densest stream of k bytes: a literal, then 3-byte references of 264 bytes each, then what
// the last one or two bytes can add (a longer literal, or an 8-byte reference).
Bytes densest_stream(std::size_t k) {
    if (k < 2) return Bytes(k, 0x00);
    const std::size_t references = (k - 2) / 3, rest = (k - 2) % 3;
    Bytes out = rest == 1 ? Bytes{0x01, 0x41, 0x41} : Bytes{0x00, 0x41};
    for (std::size_t i = 0; i < references; ++i) out.insert(out.end(), {0xE0, 0xFF, 0x00});
    if (rest == 2) out.insert(out.end(), {0xC0, 0x00});
    return out;
}

TEST(Lzf, MaxExpansionIsWhatTheDensestStreamFills) {
    const std::uint64_t bounds[] = {0, 0, 1, 2, 9, 265, 266, 273, 529, 530, 537};
    for (std::size_t k = 0; k < std::size(bounds); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(max_expansion(k), bounds[k]);
        const Bytes stream = densest_stream(k);
        ASSERT_EQ(stream.size(), k);
        if (k >= 2) {
            auto full = decompress(stream, bounds[k]);
            ASSERT_TRUE(full.has_value()) << full.error().display();
            EXPECT_EQ(*full, Bytes(bounds[k], 0x41));
        }
        if (k == 1) continue;  // every 1-byte stream is a damaged item
        auto over = decompress(stream, bounds[k] + 1);
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().message(), "LZF: decompressed length " + std::to_string(bounds[k]) +
                                              " != expected " + std::to_string(bounds[k] + 1));
    }
    EXPECT_EQ(max_expansion(3002), 1000u * 264 + 1);  // about 88 bytes out per byte in
}

// A promise far beyond what the stream can fill gives the same result as before, without an
// output buffer of the promised size: at most what the stream can fill, and one byte more.
TEST(Lzf, PromiseBeyondTheStreamAllocatesOnlyWhatItCanFill) {
    constexpr std::uint64_t kPromise = tarnwick::raw::lzf::kMaxOutput;
    const struct {
        Bytes input;
        std::string error;
    } cases[] = {
        {{0x00, 0x41}, "LZF: decompressed length 1 != expected 536870912"},
        {{0x00, 0x41, 0xE0, 0xFF, 0x00}, "LZF: decompressed length 265 != expected 536870912"},
        {{}, "LZF: decompressed length 0 != expected 536870912"},
        {{0x00, 0x41, 0xE0}, "LZF: truncated length byte"},
        {{0x00, 0x41, 0x20}, "LZF: truncated reference byte"},
        {{0x00, 0x41, 0x21, 0x00}, "LZF: invalid back reference"},
        {{0x05, 0x41}, "LZF: literal run out of bounds"},
        {concat({lzf_literal_bytes(Bytes(700, 7)), {0x3F, 0xFF}, lzf_literal_bytes(Bytes(300, 0))}),
         "LZF: invalid back reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        g_largest = 0;
        g_watching = true;
        auto out = decompress(c.input, kPromise);
        g_watching = false;
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), c.error);
        EXPECT_LE(g_largest.load(), std::max<std::uint64_t>(max_expansion(c.input.size()) + 1, 256));
    }
}

// Streams of liblzf's compressor, on realistic profile data and on text-like data with many
// short repeats, decode to the original and to what liblzf itself decodes.
TEST(Lzf, MatchesLiblzfOnItsOwnStreams) {
    const auto profile = tarnwick_fixture::realistic_profile(20000, 7);
    Bytes repeats;
    for (std::size_t i = 0; i < 50000; ++i)
        repeats.push_back(static_cast<std::uint8_t>("abcab"[i % 5] + (i / 997) % 3));
    const Bytes inputs[] = {
        tarnwick_fixture::profile_array_bytes(profile.x0, profile.dx, profile.intensities32()),
        repeats,
        Bytes{0x42},
    };
    for (const Bytes& original : inputs) {
        const Bytes stream = tarnwick_fixture::lzf_compress_bytes(original);
        auto out = decompress(stream, original.size());
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(*out, original);
        Bytes theirs(original.size());
        ASSERT_EQ(lzf_decompress(stream.data(), static_cast<unsigned>(stream.size()), theirs.data(),
                                 static_cast<unsigned>(theirs.size())),
                  original.size());
        EXPECT_EQ(*out, theirs);
    }
}

}  // namespace
