/*
 * Decodes three kinds of XML text into plain structures: named sample fields, a device list and a
 * worklist. Each decoder parses its text into a temporary document and copies out what it needs as
 * strings. The first two pass a visitor to each_element; the worklist decoder walks the document
 * itself and flattens subtrees with leaves. Malformed XML is an error, whereas an absent child
 * element just leaves its value empty.
 */
#include "tarnwick/raw/folder_xml.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <unordered_set>

#include <pugixml.hpp>

#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::folder_xml {
namespace {

// An absent child and one without text both give an empty string, so callers cannot tell them
// apart.
std::string child_text(const pugi::xml_node& node, std::string_view name) {
    const pugi::xml_node child = xml::child(node, name);
    const auto text = child ? xml::text(child) : std::nullopt;
    return text ? std::string(xml::trim(*text)) : std::string();
}

std::optional<std::int64_t> whole(const std::string& text) {
    return xml::whole_number(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// Only child elements count, so an element with nothing but text or comments is still a leaf.
bool is_leaf(const pugi::xml_node& node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) return false;
    return true;
}

std::string leaf_text(const pugi::xml_node& node) {
    const auto text = xml::text(node);
    return text ? std::string(xml::trim(*text)) : std::string();
}

// The leaves below `root` in document order, each with its path below `root` ("a/b") or, with
// `by_name`, its own name, the first of a name kept; the subtrees of `skip` are left out. Walked
// without recursion: a deep document must not exhaust the stack.
SampleFields leaves(const pugi::xml_node& root, bool by_name, std::initializer_list<std::string_view> skip = {}) {
    SampleFields out;
    std::unordered_set<std::string> seen;
    for (pugi::xml_node node = root.first_child(); node;) {
        const bool element = node.type() == pugi::node_element;
        const bool skipped = element && std::find(skip.begin(), skip.end(), xml::local_name(node)) != skip.end();
        if (element && !skipped && is_leaf(node)) {
            std::string key;
            if (by_name) {
                key = std::string(xml::local_name(node));
            } else {
                std::vector<std::string_view> steps;
                // Climbing from the leaf collects the names backwards: for b inside a, steps is
                // {b, a}, and the reversed loop below joins them to "a/b".
                for (pugi::xml_node n = node; n && n != root; n = n.parent()) steps.push_back(xml::local_name(n));
                for (auto step = steps.rbegin(); step != steps.rend(); ++step)
                    key += key.empty() ? std::string(*step) : cat("/", *step);
            }
            // insert stores its own copy, so the key can be moved afterwards; a key seen before is
            // dropped and its first value stays.
            if (seen.insert(key).second) out.emplace_back(std::move(key), leaf_text(node));
        }
        // Into an element's children unless skipped; else on to the next in document order.
        if (element && !skipped && node.first_child()) {
            node = node.first_child();
            continue;
        }
        pugi::xml_node next;
        // Climbs until some ancestor has a next sibling. It stops at root, so the walk never
        // leaves the subtree, and a null result ends the outer loop.
        for (pugi::xml_node n = node; n && n != root && !next; n = n.parent()) next = n.next_sibling();
        node = next;
    }
    return out;
}

// Calls visit(element) for every element of this local name, in document order.
template <class Visit>
Result<void> each_element(std::string_view xml_text, std::string_view name, Visit visit) {
    // The document lives only as long as this call, so visit must copy whatever it wants to keep.
    pugi::xml_document doc;
    if (auto parsed = xml::parse(doc, xml_text); !parsed) return parse_error(cat("XML parse failed: ", parsed.error()));
    for (pugi::xml_node node = doc.first_child(); node; node = xml::next_in_order(node, doc))
        if (node.type() == pugi::node_element && xml::local_name(node) == name) visit(node);
    return {};
}

}  // namespace

// The ordinal is tested for presence, not value: "DAD" with ordinal 1 gives "DAD1", with 0 "DAD0",
// and without one "DAD".
std::string DeviceEntry::file_stem() const { return ordinal ? cat(name, *ordinal) : name; }

Result<SampleFields> decode_sample_info(std::string_view xml_text) {
    SampleFields fields;
    std::unordered_set<std::string> seen;
    auto done = each_element(xml_text, "Field", [&](const pugi::xml_node& field) {
        std::string name = child_text(field, "Name");
        // Fields without a name are left out, and the first of several with the same name wins,
        // even if its value is empty.
        if (name.empty() || !seen.insert(name).second) return;
        fields.emplace_back(std::move(name), child_text(field, "Value"));
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return fields;
}

Result<std::vector<DeviceEntry>> decode_device_list(std::string_view xml_text) {
    std::vector<DeviceEntry> devices;
    // Every Device element yields an entry in document order, including repeated ones and those
    // lacking some children.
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

Result<Worklist> decode_worklist(std::string_view xml_text) {
    pugi::xml_document doc;
    if (auto parsed = xml::parse(doc, xml_text); !parsed) return parse_error(cat("XML parse failed: ", parsed.error()));
    Worklist out;
    const pugi::xml_node root = doc.document_element();
    // Only a Version directly below the root element counts.
    if (const pugi::xml_node version = xml::child(root, "Version"))
        out.version = leaf_text(version);
    // Leaving out these two subtrees affects the parameters alone; the loop below searches the
    // whole document.
    if (const pugi::xml_node info = xml::find_descendant(doc, "WorklistInfo"))
        out.parameters = leaves(info, false, {"AttributeInformation", "JobDataList"});
    for (pugi::xml_node node = doc.first_child(); node; node = xml::next_in_order(node, doc)) {
        if (node.type() != pugi::node_element) continue;
        const std::string_view name = xml::local_name(node);
        // Each element gets its own list, so a name is unique within one row but recurs from row
        // to row. Leaves are keyed by bare name here, so of equal names at different depths the
        // first is kept.
        if (name == "Attributes") out.attributes.push_back(leaves(node, true));
        else if (name == "JobData") out.rows.push_back(leaves(node, true));
    }
    return out;
}

}  // namespace tarnwick::raw::folder_xml
