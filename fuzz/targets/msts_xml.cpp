// The ICP-MS channel descriptions and what the reader builds from them. Input: one byte that
// picks the file (even: MSTS_XAddition.xml, odd: MSTS_XSpecific.xml), then its text.
//
// Checks, when the text parses: MSTS_XAddition.xml's segments have distinct ids and their masses
// distinct indices in order, each index within 2^24 and every mass a positive finite number;
// MSTS_XSpecific.xml's channel values are finite. The channel table built from the file then
// maps, in each of its segments, a spectrum of every channel value it lists plus a few it does
// not (in reverse order, NaN among them): the result holds the same points, each the mass of its
// channel or its own value, in order of m/z; and the traces built from those spectra hold every
// point once. Allocation stays within a small multiple of the input.
// libFuzzer: -max_len=16384
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

#include "harness.hpp"
#include "tarnwick/icp/channels.hpp"
#include "tarnwick/icp/traces.hpp"
#include "tarnwick/raw/msts_xaddition.hpp"
#include "tarnwick/raw/msts_xspecific.hpp"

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
        auto records = raw::msts_xspecific::parse(text);
        if (!records) {
            FUZZ_CHECK(records.error().message().starts_with("MSTS_XSpecific.xml: "), records.error().message());
            return 0;
        }
        for (const auto& r : *records)
            for (const auto& m : r.masses) FUZZ_CHECK(std::isfinite(m.value), "channel value");
        check_table(icp::Channels::build(nullptr, &*records));
    }
    FUZZ_CHECK(watch.largest_allocation() <= std::max<std::size_t>(16 * size, fuzz::kSmallAllocation),
               "allocated ", watch.largest_allocation(), " for ", size, " bytes");
    return 0;
}
