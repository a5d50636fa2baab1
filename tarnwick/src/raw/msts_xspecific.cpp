#include "tarnwick/raw/msts_xspecific.hpp"

#include <cmath>

#include "msts_segments.hpp"

namespace tarnwick::raw::msts_xspecific {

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
            if (!value) return reader.fail(cat(where, ": Mass ", quoted(*value_text), " is not a number"));
            std::optional<double> accumulation_time;
            if (const auto time_text = msts::child_text(entry, "AccumulationTime"); time_text && options.accumulation_times) {
                accumulation_time = xml::decimal(*time_text);
                if (!accumulation_time || !(*accumulation_time > 0.0) || !std::isfinite(*accumulation_time))
                    return reader.fail(cat(where, ": AccumulationTime ", quoted(*time_text),
                                           " is not a positive number"));
            }
            record.masses.push_back(
                Mass{*value, std::string(msts::child_text(entry, "Name").value_or("")), accumulation_time});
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
