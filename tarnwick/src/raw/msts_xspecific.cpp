#include "tarnwick/raw/msts_xspecific.hpp"

#include <charconv>
#include <cmath>

#include "fenbrook_core/decimal.hpp"
#include "msts_segments.hpp"

namespace tarnwick::raw::msts_xspecific {

namespace {

// to_chars' own text read back (its general form is parse_double's).
double read_back(const char* first, const char* last) noexcept {
    double value = 0.0;
    fenbrook_core::parse_double(std::string_view(first, static_cast<std::size_t>(last - first)), value);
    return value;
}

// The float widened to double and printed with 15 significant digits, as the instrument writes it.
double written_by_the_instrument(float value) noexcept {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::general, 15);
    return read_back(text, end.ptr);
}

// The double nearest the float's shortest round-trip decimal (0.16 for the float nearest 0.16).
double shortest_decimal(float value) noexcept {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value);
    return read_back(text, end.ptr);
}

}  // namespace

std::optional<double> accumulation_time(std::string_view text) noexcept {
    const std::optional<double> read = xml::decimal(text);
    if (!read || !(*read > 0.0)) return std::nullopt;
    const float single = static_cast<float>(*read);
    if (!std::isfinite(single) || !(single > 0.0f)) return read;  // beyond float32: no float wrote it
    if (written_by_the_instrument(single) != *read) return read;
    // Never another float's time: of all positive floats only 7.038531e-26's shortest decimal
    // rounds, through the double, to its neighbour; that text is kept as it reads.
    const double intended = shortest_decimal(single);
    return static_cast<float>(intended) == single ? intended : *read;
}

Result<std::vector<IonRecord>> parse(std::string_view text, ParseOptions options) {
    msts::SegmentReader reader("MSTS_XSpecific.xml");
    pugi::xml_document doc;
    auto root = reader.root(doc, text, "IonRecords");
    if (!root) return std::unexpected(std::move(root.error()));

    std::vector<IonRecord> records;
    auto walked = msts::for_each_child(*root, "IonRecord", [&](const pugi::xml_node& node, std::size_t) -> Result<void> {
        auto id = reader.segment_id(node);
        if (!id) return std::unexpected(std::move(id.error()));
        IonRecord record;
        record.time_segment_id = *id;
        auto masses = msts::for_each_child(node, "Masses", [&](const pugi::xml_node& entry, std::size_t number) -> Result<void> {
            const std::string where = msts::SegmentReader::place(*id, entry.name(), number);
            const auto value_text = msts::child_text(entry, "Mass");
            if (!value_text) return reader.fail(cat(where, " has no <Mass>"));
            const auto value = xml::decimal(*value_text);
            if (!value) return reader.fail(cat(where, ": Mass ", tarnwick::quoted(*value_text), " is not a number"));
            std::optional<double> seconds;
            if (const auto time_text = msts::child_text(entry, "AccumulationTime"); time_text && options.accumulation_times) {
                seconds = accumulation_time(*time_text);
                if (!seconds)
                    return reader.fail(cat(where, ": AccumulationTime ", tarnwick::quoted(*time_text),
                                           " is not a positive number"));
            }
            record.masses.push_back(
                Mass{*value, std::string(msts::child_text(entry, "Name").value_or("")), seconds});
            return {};
        });
        if (!masses) return masses;
        records.push_back(std::move(record));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return records;
}

}  // namespace tarnwick::raw::msts_xspecific
