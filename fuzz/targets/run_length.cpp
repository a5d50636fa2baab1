// Run-length profile streams against a decoder written from the format's rules: the same
// intensities or the same message for every input, and no array beyond the declared points.
// Input: u32 point count, then the stream (marker first).
// libFuzzer: -max_len=4100
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/msprofile.hpp"

namespace {

using tarnwick::cat;
using tarnwick::raw::load_le;

// The points written, in order (the current point only moves forward, so each once), or the
// message of the first failure.
struct Reference {
    std::vector<std::pair<std::uint64_t, std::int64_t>> writes;
    std::string error;
};

Reference reference(std::span<const std::uint8_t> s, std::uint64_t n) {
    Reference r;
    if (n > tarnwick::raw::kMaxRunLengthPoints) {
        r.error = cat("run-length profile block of ", n, " points exceeds the size cap");
        return r;
    }
    if (s.size() < 8 || !tarnwick::raw::is_run_length_marker(load_le<std::uint32_t>(s.data()), n)) {
        r.error = "run-length profile stream has no marker";
        return r;
    }
    const std::int64_t start = load_le<std::int32_t>(s.data() + 4);
    if (start > 0 || -start > static_cast<std::int64_t>(n)) {
        r.error = cat("run-length profile stream starts at point ", -start, " of ", n);
        return r;
    }
    std::uint64_t k = static_cast<std::uint64_t>(-start);
    std::size_t width = 4;
    for (std::size_t pos = 8; pos < s.size();) {
        if (s.size() - pos < width) {
            r.error = cat("run-length profile stream truncated: ", s.size() - pos, " bytes left at width ",
                          width);
            return r;
        }
        std::int64_t v = 0;
        switch (width) {
            case 1: v = load_le<std::int8_t>(s.data() + pos); break;
            case 2: v = load_le<std::int16_t>(s.data() + pos); break;
            case 4: v = load_le<std::int32_t>(s.data() + pos); break;
            default: v = load_le<std::int64_t>(s.data() + pos);
        }
        pos += width;
        if (v >= 0) {
            if (k >= n) {
                r.error = cat("run-length profile stream sets point ", k, " of ", n);
                return r;
            }
            r.writes.emplace_back(k++, v);
            continue;
        }
        const std::uint64_t c = ~static_cast<std::uint64_t>(v);
        if ((c >> 2) > n - k) {
            r.error = cat("run-length profile stream skips ", c >> 2, " points from point ", k, " of ", n);
            return r;
        }
        k += c >> 2;
        width = std::size_t{1} << (c & 3);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint64_t n = in.take<std::uint32_t>();
    const auto stream = in.rest();
    if (fuzz::costly_but_allowed(n, tarnwick::raw::kMaxRunLengthPoints)) return 0;

    auto [result, largest] = fuzz::watched([&] { return tarnwick::raw::decode_run_length(stream, n); });
    const Reference want = reference(stream, n);

    FUZZ_CHECK(largest <= std::max<std::uint64_t>(8 * std::min(n, tarnwick::raw::kMaxRunLengthPoints),
                                                  fuzz::kSmallAllocation),
               "allocated ", largest, " bytes for ", n, " points");
    if (!want.error.empty()) {
        FUZZ_CHECK(!result.has_value(), "decoded where the reference failed with ", want.error);
        FUZZ_CHECK(result.error().message() == want.error, result.error().message(), " instead of ",
                   want.error);
        return 0;
    }
    FUZZ_CHECK(result.has_value(), "failed with ", result.error().message());
    FUZZ_CHECK(result->size() == n, "decoded ", result->size(), " of ", n, " points");
    std::size_t nonzero_writes = 0;
    for (const auto& [k, v] : want.writes) {
        FUZZ_CHECK((*result)[k] == v, "point ", k, " holds ", (*result)[k], " instead of ", v);
        nonzero_writes += v != 0;
    }
    std::size_t nonzero = 0;
    for (std::int64_t v : *result) nonzero += v != 0;
    FUZZ_CHECK(nonzero == nonzero_writes, nonzero, " non-zero points, ", nonzero_writes, " written");
    return 0;
}
