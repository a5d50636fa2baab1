// The XML reading shared by DefaultMassCal.xml, Devices.xml, Contents.xml and the ICP-MS
// descriptions (MSTS_XAddition.xml, MSTS_XSpecific.xml): a pugixml
// document that keeps every node (comments, processing instructions and whitespace-only text
// too), because an element's text is defined by its first child node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::xml {

// Parses UTF-8 text (a leading byte-order mark is skipped). Document type declarations are
// refused, so no entity is ever expanded. On failure: the parser's message.
std::expected<void, std::string> parse(pugi::xml_document& doc, std::string_view text);

// The name without any namespace prefix.
std::string_view local_name(std::string_view qualified_name) noexcept;
std::string_view local_name(const pugi::xml_node& node) noexcept;
// The attribute with this local name; an empty attribute (whose value() is "") when absent.
pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view name) noexcept;
// First direct child element with this local name.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) noexcept;
// The node after `node` in document order, staying within `root`'s subtree (root excluded).
pugi::xml_node next_in_order(const pugi::xml_node& node, const pugi::xml_node& root) noexcept;
// First element in document order (the node itself excluded) with this local name.
pugi::xml_node find_descendant(const pugi::xml_node& root, std::string_view name) noexcept;
// The text of the first child node when it is character data; nothing otherwise.
std::optional<std::string_view> text(const pugi::xml_node& element) noexcept;
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text) noexcept;

// Numbers written as an element's whole text (trimmed first). A decimal: an optional sign,
// digits with an optional fraction and exponent; finite values only (no inf, nan or hex). A
// whole number: an optional sign and digits, within [min, max].
std::optional<double> decimal(std::string_view text) noexcept;
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t min, std::int64_t max) noexcept;

}  // namespace tarnwick::raw::xml
