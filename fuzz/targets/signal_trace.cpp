// The signal files of an LC or GC module: the input is a .cd and a .cg, separated by
// kFileSeparator (harness.hpp). Checks: every described signal has a letter; a decoded trace has
// as many times as values, as many as its record says, its times ascending (not falling) and its
// values the block's bytes, bit for bit. Nothing allocated is larger than twice the input (a
// trace's values come from the .cg).
// libFuzzer: -max_len=16384
// Brief run: 3 seconds
#include <cstdint>
#include <cstring>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/signal_trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace st = tarnwick::raw::signal_trace;
    const auto [cd, cg] = fuzz::split_pair({data, size});
    fuzz::AllocationWatch watch;
    auto signals = st::decode_descriptions(cd);
    if (!signals) {
        FUZZ_CHECK(!signals.error().display().empty(), "error without a message");
        return 0;
    }
    for (const auto& signal : *signals) {
        FUZZ_CHECK(!signal.letter.empty(), "signal without a letter");
        auto trace = st::decode_trace(cg, signal);
        if (!trace) continue;
        FUZZ_CHECK(trace->time_sec.size() == signal.point_count && trace->values.size() == signal.point_count,
                   "trace of ", trace->values.size(), " points for ", signal.point_count);
        for (std::size_t i = 1; i < trace->time_sec.size(); ++i)
            FUZZ_CHECK(trace->time_sec[i] >= trace->time_sec[i - 1], "time falls at point ", i);
        for (std::size_t i = 0; i < trace->values.size(); ++i)
            FUZZ_CHECK(fuzz::same_bits(trace->values[i],
                                       tarnwick::raw::load_le<double>(cg.data() + signal.offset + 16 + 8 * i)),
                       "value ", i, " differs from its bytes");
    }
    FUZZ_CHECK(watch.largest_allocation() <= std::max<std::size_t>(2 * size, fuzz::kSmallAllocation),
               "allocated ", watch.largest_allocation());
    return 0;
}
