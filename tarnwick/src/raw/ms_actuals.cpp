/*
 * Decodes two inputs that do not depend on each other: an XML list of definitions keyed by
 * ActualID, and a binary file of fixed-size timed records behind a header and a format version.
 * Both decoders stop at the first bad entry and return an error in place of a partial list.
 */
#include "tarnwick/raw/ms_actuals.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <pugixml.hpp>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/device_file.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::ms_actuals {
namespace {

// Compared for equality, so any other version is refused before a record is read.
constexpr std::uint32_t kVersion = 1;

// The trimmed text of a direct child; empty when it is absent or has none.
std::string child_text(const pugi::xml_node& node, std::string_view name) {
    const pugi::xml_node child = xml::child(node, name);
    const auto text = child ? xml::text(child) : std::nullopt;
    return text ? std::string(xml::trim(*text)) : std::string();
}

}  // namespace

// ActualID, DisplayName and DataType are required; a missing Unit is accepted and left empty.
// Definitions keep document order.
Result<std::vector<Definition>> decode_definitions(std::string_view xml_text) {
    pugi::xml_document doc;
    if (auto parsed = xml::parse(doc, xml_text); !parsed) return parse_error(cat("XML parse failed: ", parsed.error()));
    std::vector<Definition> definitions;
    std::unordered_set<std::uint32_t> seen;
    for (pugi::xml_node node = doc.first_child(); node; node = xml::next_in_order(node, doc)) {
        if (node.type() != pugi::node_element || xml::local_name(node) != "Actual") continue;
        const std::string_view id_text = xml::attribute(node, "ActualID").value();
        const auto id = xml::whole_number(id_text, 0, std::numeric_limits<std::uint32_t>::max());
        if (!id) return parse_error(cat("ActualID ", tarnwick::quoted(id_text), " is not a whole number"));
        Definition d;
        d.id = static_cast<std::uint32_t>(*id);
        // Uniqueness is checked on the number, not its text. From here on d.id is known, so the
        // later errors can name it.
        if (!seen.insert(d.id).second) return parse_error(cat("ActualID ", d.id, " is defined twice"));
        d.name = child_text(node, "DisplayName");
        if (d.name.empty()) return parse_error(cat("ActualID ", d.id, " has no DisplayName"));
        const std::string type_text = child_text(node, "DataType");
        const auto type = xml::whole_number(type_text, 0, std::numeric_limits<std::uint32_t>::max());
        if (!type) return parse_error(cat("ActualID ", d.id, ": DataType ", tarnwick::quoted(type_text), " is not a whole number"));
        d.data_type = static_cast<std::uint32_t>(*type);
        d.unit = child_text(node, "Unit");
        definitions.push_back(std::move(d));
    }
    return definitions;
}

Result<std::vector<Record>> decode_records(std::span<const std::uint8_t> bin) {
    if (auto header = device_file::check_header(bin, device_file::Kind::PeriodicActuals); !header)
        return std::unexpected(std::move(header.error()));
    // Must come before the count below: that subtraction is unsigned and would wrap for a shorter
    // file.
    if (bin.size() < kFirstRecord) return parse_error(cat("file of ", bin.size(), " bytes has no format version"));
    const auto version = load_le<std::uint32_t>(bin.data() + device_file::kHeaderSize);
    if (version != kVersion) return parse_error(cat("format version ", version, " is not supported"));
    // The division rounds down, so bytes for two and a half records give a count of 2 and the
    // trailing half is ignored.
    const std::size_t count = (bin.size() - kFirstRecord) / kRecordSize;
    std::vector<Record> records(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* r = bin.data() + kFirstRecord + i * kRecordSize;
        // The fields are packed at offsets 0, 4 and 12. The double is not on an 8-byte boundary
        // within the record, so the fields are loaded one by one instead of overlaying a struct.
        records[i] = {load_le<std::uint32_t>(r), load_le<double>(r + 4), load_le<std::uint64_t>(r + 12)};
        // A NaN compares false with every number and would upset ordering or searching by time, so
        // one such record fails the whole decode.
        if (!std::isfinite(records[i].time_min))
            return parse_error(cat("record ", i, ": time ", float_text(records[i].time_min), " is not finite"));
    }
    return records;
}

}  // namespace tarnwick::raw::ms_actuals
