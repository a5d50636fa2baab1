#include "tarnwick/icp/traces.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "tarnwick/text.hpp"

namespace tarnwick::icp {

TraceBuilder::TraceBuilder(const Channels& channels, const raw::MSScan& msscan)
    : channels_(channels), msscan_(msscan) {
    for (const Segment& segment : channels.segments()) {
        std::vector<Key>& keys = keys_.emplace_back();
        const bool msms = segment.acquisition == Acquisition::MsMs;
        for (const Channel& c : segment.channels) {
            const double mz = c.mz.value_or(c.value);
            const std::size_t trace =
                msms && c.mz ? trace_for(label(c, segment.acquisition), c.precursor_mz, c.mz)
                : msms       ? trace_for(label(c, segment.acquisition), std::nullopt, mz)
                             : trace_for(label(c, segment.acquisition), mz, std::nullopt);
            constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();
            keys.push_back(Key{mz, keys.size(), trace, c.accumulation_time_s.value_or(kNoTime)});
        }
        // By m/z as the spectra have them; channels of equal mass in the order of their values.
        std::sort(keys.begin(), keys.end(),
                  [](const Key& a, const Key& b) { return a.mz < b.mz || (a.mz == b.mz && a.order < b.order); });
    }
}

std::size_t TraceBuilder::trace_for(std::string label, std::optional<double> precursor, std::optional<double> product) {
    const auto [it, added] = by_label_.try_emplace(std::move(label), traces_.size());
    if (added) {
        fenbrook_core::ChromatogramRecord& trace = traces_.emplace_back();
        trace.id = "SIC " + it->first;
        trace.chromatogram_type = fenbrook_core::CvTerm{"MS:1000627", "selected ion current chromatogram"};
        trace.precursor_mz = precursor;
        trace.product_mz = product;
        times_.emplace_back();
    }
    return it->second;
}

void TraceBuilder::add_point(std::size_t index, float time, float count, double accumulation_time) {
    fenbrook_core::ChromatogramRecord& trace = traces_[index];
    Times& times = times_[index];
    const std::size_t before = trace.intensity.size();
    trace.time_sec.push_back(time);
    trace.intensity.push_back(count);
    if (!times.all_timed) return;
    if (std::isnan(accumulation_time)) {
        times.all_timed = false;
        times.per_point = {};
        return;
    }
    if (before == 0) times.shared = accumulation_time;
    if (times.per_point.empty() && accumulation_time != times.shared) times.per_point.assign(before, times.shared);
    if (!times.per_point.empty()) times.per_point.push_back(accumulation_time);
}

std::size_t TraceBuilder::unlisted(double mz, const Segment* segment) {
    const auto [it, added] = unlisted_.try_emplace(std::bit_cast<std::uint64_t>(mz), 0);
    if (added) {
        const Acquisition acquisition = segment ? segment->acquisition : Acquisition::Other;
        const std::string name = label(Channel{mz, {}, {}, {}}, acquisition);
        it->second = acquisition == Acquisition::MsMs ? trace_for(name, std::nullopt, mz) : trace_for(name, mz, std::nullopt);
    }
    return it->second;
}

void TraceBuilder::add(const fenbrook_core::SpectrumRecord& s) {
    const Segment* segment = nullptr;
    if (s.index < msscan_.records.size()) segment = channels_.segment_of(msscan_.records[s.index].time_segment_id);
    static const std::vector<Key> kNone;
    const std::vector<Key>& keys =
        segment ? keys_[static_cast<std::size_t>(segment - channels_.segments().data())] : kNone;
    const float time = static_cast<float>(s.retention_time_sec);
    std::size_t previous = keys.size();  // the key of the point before, when it matched one
    for (std::size_t i = 0; i < s.mz.size(); ++i) {
        const double mz = s.mz[i];
        std::size_t at = keys.size();
        // A second point of one mass belongs to the next channel of that mass, if there is one.
        if (previous + 1 < keys.size() && i > 0 && s.mz[i - 1] == mz && keys[previous + 1].mz == mz) {
            at = previous + 1;
        } else {
            const auto it = std::lower_bound(keys.begin(), keys.end(), mz,
                                             [](const Key& k, double v) { return k.mz < v; });
            if (it != keys.end() && it->mz == mz) at = static_cast<std::size_t>(it - keys.begin());
        }
        previous = at;
        constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();
        if (at < keys.size())
            add_point(keys[at].trace, time, s.intensity[i], keys[at].time);
        else
            add_point(unlisted(mz, segment), time, s.intensity[i], kNoTime);
    }
}

std::vector<fenbrook_core::ChromatogramRecord> TraceBuilder::finish(std::size_t first_index) && {
    std::vector<fenbrook_core::ChromatogramRecord> out;
    for (std::size_t t = 0; t < traces_.size(); ++t) {
        fenbrook_core::ChromatogramRecord& trace = traces_[t];
        if (trace.time_sec.empty()) continue;
        const Times& times = times_[t];
        if (times.all_timed) {
            // Computed in double from the count, as count / time, then stored as a float.
            float* v = trace.intensity.data();
            for (std::size_t i = 0; i < trace.intensity.size(); ++i) {
                const double seconds = times.per_point.empty() ? times.shared : times.per_point[i];
                v[i] = static_cast<float>(static_cast<double>(v[i]) / seconds);
            }
            trace.intensity_unit = fenbrook_core::CvTerm{std::string(kCountsPerSecond.accession),
                                                         std::string(kCountsPerSecond.name)};
        }
        trace.index = first_index + out.size();
        out.push_back(std::move(trace));
    }
    return out;
}

}  // namespace tarnwick::icp
