// What the two ICP-MS descriptions (MSTS_XAddition.xml, MSTS_XSpecific.xml) share: a document
// root of a given name, one element per time segment identified by its TimeSegmentID attribute,
// and element texts read as numbers. Private to their parsers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "tarnwick/error.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::msts {

class SegmentReader {
public:
    explicit SegmentReader(std::string_view file) : file_(file) {}

    std::unexpected<Error> fail(std::string_view message) const {
        return parse_error(cat(file_, ": ", message));
    }

    // The root element, which must have this local name.
    Result<pugi::xml_node> root(pugi::xml_document& doc, std::string_view text, std::string_view name) const {
        if (auto parsed = xml::parse(doc, text); !parsed) return fail(parsed.error());
        const pugi::xml_node root = doc.document_element();
        if (xml::local_name(root) != name)
            return fail(cat("the root element <", root.name(), "> is not <", name, ">"));
        return root;
    }

    // The element's TimeSegmentID (absent when it has none); each value, and the absent one,
    // may stand once in a file.
    Result<std::optional<std::int32_t>> segment_id(const pugi::xml_node& element) {
        std::optional<std::int32_t> id;
        if (const pugi::xml_attribute attr = xml::attribute(element, "TimeSegmentID")) {
            const auto value = xml::whole_number(attr.value(), std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
            if (!value)
                return fail(cat("<", element.name(), "> has TimeSegmentID ", tarnwick::quoted(attr.value()),
                                ", which is not a whole number"));
            id = static_cast<std::int32_t>(*value);
        }
        if (!seen_.insert(id).second)
            return fail(id ? cat("time segment ", *id, " is described twice")
                           : cat("two <", element.name(), "> elements have no TimeSegmentID"));
        return id;
    }

    // A segment for messages: "time segment 1", or the one without an id.
    static std::string segment_name(const std::optional<std::int32_t>& id) {
        return id ? cat("time segment ", *id) : std::string("the segment without TimeSegmentID");
    }
    // Where an element lies, for messages: "time segment 1, <Masses> 2".
    static std::string place(const std::optional<std::int32_t>& id, std::string_view element, std::size_t number) {
        return cat(segment_name(id), ", <", element, "> ", number);
    }

private:
    std::string_view file_;
    std::set<std::optional<std::int32_t>> seen_;
};

// The trimmed text of the first child element `name`; absent without one or without text.
inline std::optional<std::string_view> child_text(const pugi::xml_node& parent, std::string_view name) {
    const pugi::xml_node node = xml::child(parent, name);
    if (!node) return std::nullopt;
    const auto text = xml::text(node);
    if (!text) return std::nullopt;
    return xml::trim(*text);
}

// Calls f (returning Result<void>) on each direct child element with this local name, in
// document order, with its number from 1; stops at the first error.
template <class F>
Result<void> for_each_child(const pugi::xml_node& parent, std::string_view name, F&& f) {
    std::size_t number = 0;
    for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element || xml::local_name(node) != name) continue;
        if (auto r = f(node, ++number); !r) return r;
    }
    return {};
}

}  // namespace tarnwick::raw::msts
