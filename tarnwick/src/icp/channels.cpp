/*
 * Turns the channel values that stand in a spectrum's m/z array into masses, and adds each point's
 * accumulation time as text. Channels::build joins two optional tables into time segments, merges
 * their channels, sets each segment's mode and prepares the time texts; apply then rewrites a
 * spectrum using the segment its scan record selects. Two rules hold this together: a segment's
 * channels are sorted by value, which Segment::find needs, and time_texts_ runs parallel to
 * segments_, so a change to channels or masses must be followed by make_time_texts.
 */
#include "tarnwick/icp/channels.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "tarnwick/text.hpp"

namespace tarnwick::icp {
namespace {

using fenbrook_core::Analyzer;

// The match is exact. Other makes the later steps keep the level, analyzer and precursor that the
// scan already has.
Acquisition acquisition_of(std::string_view scan_type) noexcept {
    if (scan_type == "SingleQuad") return Acquisition::SingleQuad;
    if (scan_type == "MS_MS") return Acquisition::MsMs;
    return Acquisition::Other;
}

// NaN last, so that a stored NaN cannot break the ordering.
bool mz_less(double a, double b) noexcept { return !std::isnan(a) && (std::isnan(b) || a < b); }

// One channel per value, by value: the mass of the first entry that has one (the masses come
// first, each value once), the first element name that is not empty.
void merge_channels(Segment& segment) {
    // Indices are sorted with ties broken by position, so entries of equal value keep the order in
    // which build added them. An entry with value 1 and mass 75 followed by one with value 1 and
    // name "As" becomes a single channel with both.
    std::vector<std::size_t> order(segment.channels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto& all = segment.channels;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return all[a].value < all[b].value || (all[a].value == all[b].value && a < b);
    });
    std::vector<Channel> merged;
    for (const std::size_t i : order) {
        const Channel& c = all[i];
        if (merged.empty() || merged.back().value != c.value) {
            merged.push_back(c);
            continue;
        }
        Channel& into = merged.back();
        // Mass and precursor are taken together, so a precursor is never paired with another
        // entry's mass.
        if (!into.mz && c.mz) {
            into.mz = c.mz;
            into.precursor_mz = c.precursor_mz;
        }
        if (into.element.empty()) into.element = c.element;
        if (!into.accumulation_time_s) into.accumulation_time_s = c.accumulation_time_s;
    }
    segment.channels = std::move(merged);
}

// Runs after merge_channels, so masses dropped as duplicates have no say in the shared precursor.
void set_mode(Segment& segment) {
    segment.acquisition = acquisition_of(segment.scan_type);
    switch (segment.acquisition) {
        case Acquisition::SingleQuad:
            segment.ms_level = 1;
            segment.analyzer = Analyzer::Sqms;
            break;
        case Acquisition::MsMs: {
            segment.ms_level = 2;
            segment.analyzer = Analyzer::Tqms;
            std::optional<double> shared;
            bool same = true;
            for (const Channel& c : segment.channels) {
                if (!c.mz) continue;
                // The segment gets a precursor only if all its channels with a mass agree on one.
                // Transitions 75 to 91 and 75 to 75 give 75; adding 78 to 94, or a mass without a
                // precursor, leaves it unset.
                if (!c.precursor_mz || (shared && *shared != *c.precursor_mz)) same = false;
                if (!shared) shared = c.precursor_mz;
            }
            if (same) segment.precursor_mz = shared;
            break;
        }
        case Acquisition::Other: break;
    }
}

// Points of a spectrum whose masses came out of order, with their channels: sorted by m/z, points
// of equal m/z keeping their stored order.
void sort_points(fenbrook_core::SpectrumRecord& s, std::vector<const Channel*>& channels) {
    // Gathers the parallel arrays so that they move together; `stored` breaks ties because
    // std::sort is not stable.
    struct Point {
        double mz;
        std::size_t stored;
        float intensity;
        const Channel* channel;
    };
    std::vector<Point> points(s.mz.size());
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = {s.mz[i], i, s.intensity[i], channels[i]};
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        // Testing both directions makes two NaNs count as equal, so they too fall back to stored
        // order.
        return mz_less(a.mz, b.mz) || (!mz_less(b.mz, a.mz) && a.stored < b.stored);
    });
    for (std::size_t i = 0; i < points.size(); ++i) {
        s.mz[i] = points[i].mz;
        s.intensity[i] = points[i].intensity;
        channels[i] = points[i].channel;
    }
}

std::string time_text(std::optional<double> seconds) {
    // A channel without a time reads as Python's and C's text of a NaN.
    return seconds ? float_text(*seconds) : std::string("nan");
}

}  // namespace

bool Segment::has_masses() const noexcept {
    return std::any_of(channels.begin(), channels.end(), [](const Channel& c) { return c.mz.has_value(); });
}

const Channel* Segment::find(double value) const noexcept {
    // Needs the order by value that merge_channels leaves. The comparison is exact, so a value
    // slightly off, or a NaN, finds nothing.
    const auto it = std::lower_bound(channels.begin(), channels.end(), value,
                                     [](const Channel& c, double v) { return c.value < v; });
    return it != channels.end() && it->value == value ? &*it : nullptr;
}

std::string label(const Channel& c, Acquisition acquisition) {
    if (!c.mz) return c.element.empty() ? cat("channel ", float_text(c.value))
                                        : cat("channel ", float_text(c.value), " (", c.element, ")");
    if (acquisition == Acquisition::MsMs && c.precursor_mz)
        return cat(float_text(*c.precursor_mz), c.element, " to ", float_text(*c.mz));
    return cat(float_text(*c.mz), c.element);
}

std::string segment_name(std::optional<std::int32_t> id) {
    return id ? cat("time segment ", *id) : std::string("the segment without TimeSegmentID");
}

Channels Channels::build(const std::vector<raw::msts_xaddition::Segment>* additions,
                         const std::vector<raw::msts_xspecific::IonRecord>* ion_records) {
    Channels out;
    std::map<std::optional<std::int32_t>, std::size_t> position;  // of each segment id in segments_
    const auto segment_for = [&](const std::optional<std::int32_t>& id) -> Segment& {
        // The map holds indices because adding a segment may reallocate segments_. For the same
        // reason a returned reference is good only until the next segment is added.
        const auto [it, added] = position.try_emplace(id, out.segments_.size());
        if (added) out.segments_.emplace_back().time_segment_id = id;
        return out.segments_[it->second];
    };
    if (additions) {
        for (const auto& a : *additions) {
            Segment& s = segment_for(a.time_segment_id);
            // If a segment id repeats, the last scan type wins while the masses accumulate.
            s.scan_type = a.scan_type;
            for (const auto& m : a.masses)
                s.channels.push_back(Channel{static_cast<double>(m.index), m.product_mz, m.precursor_mz, {}});
        }
    }
    if (ion_records) {
        for (const auto& r : *ion_records) {
            // A segment of its own id, else the masses without an id, which stand for every one.
            auto it = position.find(r.time_segment_id);
            if (it == position.end()) it = position.find(std::nullopt);
            // If the additions hold only a segment without an id, ion records of segment 3 join
            // it; if they hold only segment 1, segment 3 is created.
            Segment& s = it != position.end() ? out.segments_[it->second] : segment_for(r.time_segment_id);
            for (const auto& m : r.masses) s.channels.push_back(Channel{m.value, {}, {}, m.name, m.accumulation_time_s});
        }
    }
    // Waits until both tables are in, since a channel's mass and its name and time come from
    // different ones.
    for (Segment& s : out.segments_) {
        merge_channels(s);
        set_mode(s);
    }
    if (additions) out.mass_source_ = MassSource::XAddition;
    // Has to come last: the texts store positions in the merged, sorted channels.
    out.make_time_texts();
    return out;
}

// Overwrites masses that are already set. The texts are rebuilt because their order depends on the
// masses.
void Channels::use_values_as_masses() {
    for (Segment& s : segments_)
        for (Channel& c : s.channels) c.mz = c.value;
    mass_source_ = MassSource::ChannelValues;
    make_time_texts();
}

void Channels::make_time_texts() {
    time_texts_.clear();
    for (const Segment& segment : segments_) {
        TimeTexts& t = time_texts_.emplace_back();
        const auto& channels = segment.channels;
        for (const Channel& c : channels) t.of_channel.push_back(time_text(c.accumulation_time_s));
        // The points of a spectrum of every channel: by m/z, equal masses in the order of value.
        t.by_mz.resize(channels.size());
        for (std::size_t i = 0; i < channels.size(); ++i) t.by_mz[i] = i;
        // Channels with masses 80, 40 and 56 give by_mz = {1, 2, 0}, so `all` lists the times of
        // the second, third and first channel. A channel without a mass is placed by its value, as
        // apply leaves such a point.
        std::stable_sort(t.by_mz.begin(), t.by_mz.end(), [&](std::size_t a, std::size_t b) {
            return mz_less(channels[a].mz.value_or(channels[a].value), channels[b].mz.value_or(channels[b].value));
        });
        for (std::size_t i = 0; i < t.by_mz.size(); ++i) t.all += (i ? "," : "") + t.of_channel[t.by_mz[i]];
    }
}

// An exact id match wins wherever it stands, then the segment without an id. A record without an
// id may also use a sole segment, but a record with id 5 gets null when only segment 1 exists.
const Segment* Channels::segment_of(std::optional<std::int32_t> time_segment_id) const noexcept {
    const Segment* without_id = nullptr;
    for (const Segment& s : segments_) {
        if (s.time_segment_id == time_segment_id) return &s;
        if (!s.time_segment_id) without_id = &s;
    }
    if (without_id) return without_id;
    if (!time_segment_id && segments_.size() == 1) return &segments_.front();
    return nullptr;
}

bool Channels::has_masses() const noexcept {
    return std::any_of(segments_.begin(), segments_.end(), [](const Segment& s) { return s.has_masses(); });
}

std::uint32_t Channels::ms_level(const raw::ScanRecord& record) const noexcept {
    const Segment* s = segment_of(record.time_segment_id);
    return s && s->acquisition != Acquisition::Other ? s->ms_level : record.ms_level;
}

std::optional<Analyzer> Channels::analyzer() const noexcept {
    std::optional<Analyzer> out;
    for (const Segment& s : segments_) {
        // One Tqms segment decides for the whole run, whatever the others are.
        if (s.analyzer == Analyzer::Tqms) return Analyzer::Tqms;
        if (s.analyzer) out = s.analyzer;
    }
    return out;
}

void Channels::apply_scan(const raw::ScanRecord& record, fenbrook_core::SpectrumRecord& s) const {
    const Segment* segment = segment_of(record.time_segment_id);
    if (segment && segment->acquisition != Acquisition::Other) {
        s.ms_level = segment->ms_level;
        s.analyzer = segment->analyzer;
        // The segment's mode replaces any precursor read earlier. At level 2 with differing
        // precursors, the entry exists but has no target m/z.
        s.precursor.reset();
        if (segment->ms_level >= 2) {
            s.precursor.emplace();
            s.precursor->target_mz = segment->precursor_mz;
        }
    }
    // The reported base peak arrives as a channel value and is replaced in place, so a second call
    // would look up a mass as if it were a value. As apply calls this itself, a spectrum should go
    // through only one of the two.
    if (s.reported_base_peak_mz) {
        const Channel* c = segment ? segment->find(*s.reported_base_peak_mz) : nullptr;
        if (c && c->mz) s.reported_base_peak_mz = *c->mz;
    }
}

void Channels::apply(const raw::ScanRecord& record, fenbrook_core::SpectrumRecord& s) const {
    s.scan_mode = fenbrook_core::ScanMode::Centroid;
    apply_scan(record, s);
    const Segment* segment = segment_of(record.time_segment_id);
    const std::size_t n = s.mz.size();
    // The channel of each point, in a buffer each thread keeps.
    thread_local std::vector<const Channel*> channel_of;
    // Resets every entry, so no pointer from an earlier spectrum on this thread survives.
    channel_of.assign(n, nullptr);
    bool ordered = true;
    double* mz = s.mz.data();
    for (std::size_t i = 0; i < n; ++i) {
        // A point whose value has no channel keeps it as its m/z and later gets "nan" as its time.
        if (const Channel* c = segment ? segment->find(mz[i]) : nullptr) {
            if (c->mz) mz[i] = *c->mz;
            channel_of[i] = c;
        }
        // Compares converted masses, as point i - 1 has already been rewritten; the sort is
        // skipped if they are in order.
        ordered = ordered && (i == 0 || !mz_less(mz[i], mz[i - 1]));
    }
    if (!ordered) sort_points(s, channel_of);

    std::string text;
    if (segment) {
        // The pointer's distance from the start of segments_ is the index of its texts.
        const TimeTexts& texts = time_texts_[static_cast<std::size_t>(segment - segments_.data())];
        const Channel* first = segment->channels.data();
        // A spectrum holding exactly the segment's channels in by_mz order can use the prepared
        // text. One missing, repeated or unknown channel leads to the loop below.
        bool every_channel = n == texts.by_mz.size();
        for (std::size_t i = 0; every_channel && i < n; ++i) every_channel = channel_of[i] == first + texts.by_mz[i];
        if (every_channel) {
            text = texts.all;
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (i > 0) text += ',';
                text += channel_of[i] ? texts.of_channel[static_cast<std::size_t>(channel_of[i] - first)] : "nan";
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) text += i > 0 ? ",nan" : "nan";
    }
    // The text has one entry per point in final m/z order, so n points give n - 1 commas and an
    // empty spectrum an empty text. An existing entry under the key is replaced.
    s.extra.insert_or_assign(std::string(kAccumulationTimesKey), std::move(text));
}

}  // namespace tarnwick::icp
