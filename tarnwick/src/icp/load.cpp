// Reading an ICP-MS folder's channel descriptions, with a warning for every way in which the
// masses fall short.
#include <cerrno>
#include <map>
#include <set>

#include "tarnwick/icp/channels.hpp"
#include "tarnwick/icp/isotopes.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::icp {
namespace {

using log::Level;

constexpr std::string_view kChannelValues = "m/z values are the channel values as stored, not isotope masses";

void warn(std::string message) { TARNWICK_LOG(Level::Warn, log::kReaderTarget, message); }

// A description file parsed, or why it is unusable: nothing when it does not exist.
template <class Parse>
auto read_description(const std::filesystem::path& path, Parse parse)
    -> std::optional<decltype(parse(std::string_view{}))> {
    using Parsed = decltype(parse(std::string_view{}));
    auto text = raw::read_text_file(path);
    if (!text) {
        if (text.error().kind() == Error::Kind::Io && text.error().io_code() == ENOENT) return std::nullopt;
        return Parsed(std::unexpect, std::move(text.error()));
    }
    return parse(*text);
}

// Why a description is unusable: the parsers name their file in their messages, a failed read
// is named here.
std::string problem(const Error& error, std::string_view file) {
    return error.kind() == Error::Kind::Io ? cat(file, ": ", error.display()) : error.display();
}

// The channels that MSTS_XSpecific.xml lists and MSTS_XAddition.xml gives no mass, by segment.
void warn_unlisted(const Channels& channels, std::string_view source) {
    for (const Segment& s : channels.segments()) {
        if (!s.has_masses()) continue;
        std::string values;
        std::size_t count = 0;
        for (const Channel& c : s.channels) {
            if (c.mz) continue;
            values += cat(count++ == 0 ? "" : ", ", float_text(c.value));
        }
        if (count == 0) continue;
        warn(cat(source, ": MSTS_XAddition.xml gives no mass for ", count == 1 ? "channel " : "channels ", values,
                 " of ", segment_name(s.time_segment_id), "; their ", kChannelValues));
    }
}

// Segments that have scans but no masses, and scan types that say nothing about the MS level.
void warn_segments(const Channels& channels, const raw::MSScan& msscan, std::string_view source) {
    std::map<std::optional<std::int32_t>, std::size_t> scans;
    for (const raw::ScanRecord& r : msscan.records) ++scans[r.time_segment_id];
    for (const auto& [id, count] : scans) {
        const Segment* s = channels.segment_of(id);
        if (!s || !s->has_masses())
            warn(cat(source, ": MSTS_XAddition.xml gives no masses for ",
                     id ? cat("time segment ", *id) : std::string("scans without a time segment"), " (", count,
                     count == 1 ? " scan); its " : " scans); their ", kChannelValues));
    }
    for (const Segment& s : channels.segments())
        if (s.acquisition == Acquisition::Other && !s.scan_type.empty())
            warn(cat(source, ": MSTS_XAddition.xml: ", segment_name(s.time_segment_id), " has ScanType ",
                     tarnwick::quoted(s.scan_type), ", which is not understood; its scans keep the MS level they record"));
}

// Whether the stored channel values are the masses MSTS_XSpecific.xml names: each channel of a
// segment with scans is named after an element whose isotope of that mass number it holds, and
// the values stored in the segment's first scan are all among them (at least one value in all).
// Channel numbers (1, 2, 3 for P, Eu, W) are not masses. A run still without scans (an
// acquisition that has just begun) has only its descriptions to tell: every channel's name and
// value.
bool values_are_masses(const Channels& channels, const raw::MSScan& msscan, const StoredValues& stored_values) {
    if (msscan.records.empty()) {
        std::size_t listed = 0;
        for (const Segment& segment : channels.segments())
            for (const Channel& c : segment.channels) {
                if (!is_isotope_mass(c.element, c.value)) return false;
                ++listed;
            }
        return listed > 0;
    }
    std::set<std::optional<std::int32_t>> seen;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < msscan.records.size(); ++i) {
        const std::optional<std::int32_t> id = msscan.records[i].time_segment_id;
        if (!seen.insert(id).second) continue;
        const Segment* segment = channels.segment_of(id);
        if (!segment) return false;
        for (const Channel& c : segment->channels)
            if (!is_isotope_mass(c.element, c.value)) return false;
        const auto values = stored_values(i);
        if (!values) return false;
        for (const double v : *values)
            if (!segment->find(v)) return false;
        checked += values->size();
    }
    return checked > 0;
}

}  // namespace

std::optional<Channels> load_channels(const std::filesystem::path& run, const std::filesystem::path& acq_dir,
                                      const raw::MSScan& msscan, std::string_view source_file_name,
                                      const StoredValues& stored_values) {
    if (!raw::path_exists(acq_dir / "MSScan_XSpecific.bin")) return std::nullopt;

    const auto additions = read_description(run / "MSTS_XAddition.xml", raw::msts_xaddition::parse);
    const auto ion_records = read_description(acq_dir / "MSTS_XSpecific.xml", [](std::string_view text) {
        return raw::msts_xspecific::parse(text, {.accumulation_times = true});
    });
    Channels channels = Channels::build(additions && *additions ? &**additions : nullptr,
                                        ion_records && *ion_records ? &**ion_records : nullptr);

    if (!additions) {
        if (ion_records && *ion_records && values_are_masses(channels, msscan, stored_values))
            channels.use_values_as_masses();
        else
            warn(cat(source_file_name, ": MSTS_XAddition.xml not found; ", kChannelValues));
    } else if (!*additions) {
        warn(cat(source_file_name, ": ", problem(additions->error(), "MSTS_XAddition.xml"), "; ", kChannelValues));
    }
    if (ion_records && !*ion_records)
        warn(cat(source_file_name, ": ", problem(ion_records->error(), "MSTS_XSpecific.xml"),
                 "; the channels have no element names"));

    if (additions && *additions) {
        warn_segments(channels, msscan, source_file_name);
        warn_unlisted(channels, source_file_name);
    }
    return channels;
}

}  // namespace tarnwick::icp
