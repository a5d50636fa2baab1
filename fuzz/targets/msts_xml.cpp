// The ICP-MS channel descriptions and what the reader builds from them. Input: one byte that
// picks the file (even: MSTS_XAddition.xml, odd: MSTS_XSpecific.xml), then its text.
//
// Checks, when the text parses: MSTS_XAddition.xml's segments have distinct ids and their masses
// distinct indices in order, each index within 2^24 and every mass a positive finite number;
// MSTS_XSpecific.xml's channel values are finite, and read with the accumulation times it gives
// the same channels, each time positive, finite and a fixed point of the time rule. The rule
// itself also reads the whole text as one AccumulationTime: a time for exactly the positive
// numbers, never beyond the float32 the text rounds to, and changed only where the text is that
// float to 15 significant digits. The channel table built from the file (with its times) then
// maps, in each of its segments, a spectrum of every channel value it lists plus a few it does
// not (in reverse order, NaN among them): the result holds the same points, each the mass of its
// channel or its own value, in order of m/z; and the traces built from those spectra hold every
// point once. Allocation stays within a small multiple of the input.
// libFuzzer: -max_len=16384
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "tarnwick/icp/channels.hpp"
#include "tarnwick/icp/traces.hpp"
#include "tarnwick/raw/msts_xaddition.hpp"
#include "tarnwick/raw/msts_xspecific.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace {

namespace icp = tarnwick::icp;
namespace raw = tarnwick::raw;

void check_additions(const std::vector<raw::msts_xaddition::Segment>& segments) {
    FUZZ_CHECK(!segments.empty(), "a file without segments parsed");
    std::set<std::optional<std::int32_t>> ids;
    for (const auto& s : segments) {
        FUZZ_CHECK(ids.insert(s.time_segment_id).second, "a segment twice");
        for (std::size_t i = 0; i < s.masses.size(); ++i) {
            const auto& m = s.masses[i];
            FUZZ_CHECK(i == 0 || s.masses[i - 1].index < m.index, "indices out of order at ", i);
            FUZZ_CHECK(m.index <= raw::msts_xaddition::kMaxIndex, "index ", m.index);
            FUZZ_CHECK(std::isfinite(m.product_mz) && m.product_mz > 0, "product m/z");
            FUZZ_CHECK(!m.precursor_mz || (std::isfinite(*m.precursor_mz) && *m.precursor_mz > 0), "precursor m/z");
        }
    }
}

// Every segment's channels, and values no segment lists, mapped as one spectrum each.
void check_table(const icp::Channels& channels) {
    raw::MSScan msscan;
    std::vector<fenbrook_core::SpectrumRecord> spectra;
    for (const icp::Segment& segment : channels.segments()) {
        std::vector<double> values = {0.5, std::numeric_limits<double>::quiet_NaN(), 1e9};
        for (std::size_t i = 0; i < segment.channels.size(); ++i) {
            FUZZ_CHECK(std::isfinite(segment.channels[i].value), "channel value");
            FUZZ_CHECK(i == 0 || segment.channels[i - 1].value < segment.channels[i].value, "channels out of order");
            values.push_back(segment.channels[i].value);
        }
        std::reverse(values.begin(), values.end());
        raw::ScanRecord record;
        record.ms_level = 2;
        record.time_segment_id = segment.time_segment_id;
        msscan.records.push_back(record);

        fenbrook_core::SpectrumRecord s;
        s.index = spectra.size();
        s.ms_level = 2;
        std::vector<float> order(values.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<float>(i);
        s = fenbrook_core::SpectrumRecord::with_peaks(std::move(s), values, order);
        channels.apply(record, s);
        FUZZ_CHECK(s.mz.size() == values.size() && s.intensity.size() == values.size(), "points lost");
        const icp::Segment* own = channels.segment_of(segment.time_segment_id);
        std::vector<bool> seen(values.size(), false);
        for (std::size_t k = 0; k < s.mz.size(); ++k) {
            const auto from = static_cast<std::size_t>(s.intensity[k]);
            FUZZ_CHECK(from < values.size() && !seen[from], "point ", k, " from ", from);
            seen[from] = true;
            const icp::Channel* c = own ? own->find(values[from]) : nullptr;
            const double expected = c && c->mz ? *c->mz : values[from];
            FUZZ_CHECK(fuzz::same_bits(s.mz[k], expected), "point ", k, " has m/z ", tarnwick::float_text(s.mz[k]));
            FUZZ_CHECK(k == 0 || std::isnan(s.mz[k]) || s.mz[k - 1] <= s.mz[k], "m/z out of order at ", k);
        }
        spectra.push_back(std::move(s));
    }
    icp::TraceBuilder traces(channels, msscan);
    std::size_t points = 0;
    for (const auto& s : spectra) {
        traces.add(s);
        points += s.mz.size();
    }
    std::size_t traced = 0;
    for (const auto& trace : std::move(traces).finish(2)) {
        FUZZ_CHECK(trace.id.starts_with("SIC ") && trace.time_sec.size() == trace.intensity.size(), trace.id);
        traced += trace.time_sec.size();
    }
    FUZZ_CHECK(traced == points, traced, " trace points for ", points);
}

// The time rule on any text: a time for exactly the positive numbers; the same float32 as the text;
// a changed value only where the text is the float widened to 15 significant digits; read again
// from its own shortest decimal, the same time.
void check_time_rule(std::string_view text) {
    const std::optional<double> read = raw::xml::decimal(text);
    const std::optional<double> time = raw::msts_xspecific::accumulation_time(text);
    FUZZ_CHECK(time.has_value() == (read && *read > 0.0), "a time for ", text);
    if (!time) return;
    FUZZ_CHECK(std::isfinite(*time) && *time > 0.0, "time ", tarnwick::float_text(*time));
    const float single = static_cast<float>(*read);
    FUZZ_CHECK(fuzz::same_bits(static_cast<float>(*time), single), "time ", tarnwick::float_text(*time),
               " left the float of ", text);
    if (!fuzz::same_bits(*time, *read))
        FUZZ_CHECK(std::fabs(*read - static_cast<double>(single)) <= 1e-14 * static_cast<double>(single),
                   "time ", tarnwick::float_text(*time), " for ", text, ", not a widened float");
    FUZZ_CHECK(raw::msts_xspecific::accumulation_time(tarnwick::float_text(*time)) == time,
               "time ", tarnwick::float_text(*time), " read again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::AllocationWatch watch;
    if (data[0] % 2 == 0) {
        auto segments = raw::msts_xaddition::parse(text);
        if (!segments) {
            FUZZ_CHECK(segments.error().message().starts_with("MSTS_XAddition.xml: "), segments.error().message());
            return 0;
        }
        check_additions(*segments);
        check_table(icp::Channels::build(&*segments, nullptr));
    } else {
        check_time_rule(text);
        auto records = raw::msts_xspecific::parse(text);
        if (!records) {
            FUZZ_CHECK(records.error().message().starts_with("MSTS_XSpecific.xml: "), records.error().message());
            return 0;
        }
        for (const auto& r : *records)
            for (const auto& m : r.masses) FUZZ_CHECK(std::isfinite(m.value), "channel value");
        auto timed = raw::msts_xspecific::parse(text, {.accumulation_times = true});
        if (!timed) {
            FUZZ_CHECK(timed.error().message().find(": AccumulationTime ") != std::string::npos, timed.error().message());
            check_table(icp::Channels::build(nullptr, &*records));
        } else {
            FUZZ_CHECK(timed->size() == records->size(), "segments with times");
            for (std::size_t i = 0; i < timed->size(); ++i) {
                const auto& masses = (*timed)[i].masses;
                FUZZ_CHECK(masses.size() == (*records)[i].masses.size(), "channels with times");
                for (std::size_t k = 0; k < masses.size(); ++k) {
                    raw::msts_xspecific::Mass untimed = masses[k];
                    untimed.accumulation_time_s = std::nullopt;
                    FUZZ_CHECK(untimed == (*records)[i].masses[k], "channel ", k, " read with its time");
                    if (const auto t = masses[k].accumulation_time_s)
                        FUZZ_CHECK(raw::msts_xspecific::accumulation_time(tarnwick::float_text(*t)) == t,
                                   "time ", tarnwick::float_text(*t), " read again");
                }
            }
            check_table(icp::Channels::build(nullptr, &*timed));
        }
    }
    FUZZ_CHECK(watch.largest_allocation() <= std::max<std::size_t>(16 * size, fuzz::kSmallAllocation),
               "allocated ", watch.largest_allocation(), " for ", size, " bytes");
    return 0;
}
