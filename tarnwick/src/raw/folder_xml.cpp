#include "tarnwick/raw/folder_xml.hpp"

#include <limits>
#include <unordered_set>

#include <pugixml.hpp>

#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::folder_xml {
namespace {

std::string child_text(const pugi::xml_node& node, std::string_view name) {
    const pugi::xml_node child = xml::child(node, name);
    const auto text = child ? xml::text(child) : std::nullopt;
    return text ? std::string(xml::trim(*text)) : std::string();
}

std::optional<std::int64_t> whole(const std::string& text) {
    return xml::whole_number(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// Calls visit(element) for every element of this local name, in document order.
template <class Visit>
Result<void> each_element(std::string_view xml_text, std::string_view name, Visit visit) {
    pugi::xml_document doc;
    if (auto parsed = xml::parse(doc, xml_text); !parsed) return parse_error(cat("XML parse failed: ", parsed.error()));
    for (pugi::xml_node node = doc.first_child(); node; node = xml::next_in_order(node, doc))
        if (node.type() == pugi::node_element && xml::local_name(node) == name) visit(node);
    return {};
}

}  // namespace

std::string DeviceEntry::file_stem() const { return ordinal ? cat(name, *ordinal) : name; }

Result<SampleFields> decode_sample_info(std::string_view xml_text) {
    SampleFields fields;
    std::unordered_set<std::string> seen;
    auto done = each_element(xml_text, "Field", [&](const pugi::xml_node& field) {
        std::string name = child_text(field, "Name");
        if (name.empty() || !seen.insert(name).second) return;
        fields.emplace_back(std::move(name), child_text(field, "Value"));
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return fields;
}

Result<std::vector<DeviceEntry>> decode_device_list(std::string_view xml_text) {
    std::vector<DeviceEntry> devices;
    auto done = each_element(xml_text, "Device", [&](const pugi::xml_node& device) {
        DeviceEntry d;
        d.name = child_text(device, "Name");
        d.model = child_text(device, "ModelNumber");
        d.serial_number = child_text(device, "SerialNumber");
        d.type = whole(child_text(device, "Type"));
        d.ordinal = whole(child_text(device, "OrdinalNumber"));
        devices.push_back(std::move(d));
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return devices;
}

}  // namespace tarnwick::raw::folder_xml
