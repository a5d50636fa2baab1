// One selected-ion trace per channel of an ICP-MS run, built from its spectra as they are read:
// each point of a spectrum (whose m/z the channel table has already set) adds its scan's time
// and its intensity to its channel's trace.
//
// A trace is named after its channel (channels.hpp: "SIC 12C", "SIC 32S to 48",
// "SIC channel 3"); channels of the same name in several time segments share one trace. Its
// precursor m/z is the mass the quadrupole selects (the first quadrupole's in MS/MS); MS/MS
// traces also have the product m/z the detector sees. A point whose m/z no channel of its
// segment has (a value that neither description lists) gets a trace of that value.
//
// A trace gives counts per second: each point's count divided by its channel's accumulation time
// (as the instrument's own export does), with intensity_unit "counts per second". A trace with a
// point whose channel has no accumulation time keeps every count as it is, in the unit of counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/icp/channels.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick::icp {

// The PSI-MS unit of the traces.
struct UnitTerm {
    std::string_view accession, name;
};
inline constexpr UnitTerm kCountsPerSecond{"MS:1000814", "counts per second"};

class TraceBuilder {
public:
    TraceBuilder(const Channels& channels, const raw::MSScan& msscan);

    // A spectrum of the run (of any MS level), as Reader::spectrum made it.
    void add(const fenbrook_core::SpectrumRecord& spectrum);

    // The traces that have points, in the order of the channels in the table and then of first
    // appearance, as selected ion current chromatograms numbered from first_index.
    std::vector<fenbrook_core::ChromatogramRecord> finish(std::size_t first_index) &&;

private:
    struct Key {
        double mz;
        std::size_t order;  // of the channel in its segment
        std::size_t trace;
        double time;        // the channel's accumulation time; NaN without one
    };
    // The accumulation times of a trace's points, kept only where they are not all one value.
    struct Times {
        bool all_timed = true;
        double shared = 0.0;
        std::vector<double> per_point;  // empty while every point has `shared`
    };
    void add_point(std::size_t trace, float time, float count, double accumulation_time);
    std::size_t trace_for(std::string label, std::optional<double> precursor, std::optional<double> product);
    std::size_t unlisted(double mz, const Segment* segment);

    const Channels& channels_;
    const raw::MSScan& msscan_;
    std::vector<fenbrook_core::ChromatogramRecord> traces_;
    std::vector<Times> times_;  // per trace
    std::unordered_map<std::string, std::size_t> by_label_;
    std::vector<std::vector<Key>> keys_;               // per segment of the table, by m/z
    std::map<std::uint64_t, std::size_t> unlisted_;    // by the bits of the m/z
};

}  // namespace tarnwick::icp
