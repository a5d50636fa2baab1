#include "tarnwick/raw/xml.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "fenbrook_core/decimal.hpp"

#include "tarnwick/text.hpp"
#include "tarnwick/utf8.hpp"

namespace tarnwick::raw::xml {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Every node is kept: an element's text is the text of its first child node, so comments,
// processing instructions and whitespace-only text must stay where they are. Document type
// declarations are kept too, only so that they can be found and refused.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                   pugi::parse_ws_pcdata | pugi::parse_doctype;

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

bool is_character_data(const pugi::xml_node& node) noexcept {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

}  // namespace

std::expected<void, std::string> parse(pugi::xml_document& doc, std::string_view text) {
    std::size_t skipped = 0;
    while (text.substr(skipped).starts_with(kBom)) skipped += kBom.size();
    const std::string_view body = text.substr(skipped);

    // The parser stops at a NUL and would take whatever precedes it as the whole document;
    // XML has no such character, so the document is refused instead of silently cut short.
    if (const void* nul = std::memchr(body.data(), 0, body.size()))
        return std::unexpected(cat("Invalid NUL character at offset ",
                                   skipped + static_cast<std::size_t>(
                                                 static_cast<const char*>(nul) - body.data())));

    doc.reset();
    const pugi::xml_parse_result result =
        doc.load_buffer(body.data(), body.size(), kParseOptions, pugi::encoding_utf8);
    if (!result) {
        std::string message = cat(result.description(), " at offset ",
                                  skipped + static_cast<std::size_t>(result.offset));
        doc.reset();
        return std::unexpected(std::move(message));
    }
    // A declaration can only stand at the top level (elsewhere the parser rejects it). Entities
    // are never expanded, but a document that declares any is refused as a whole.
    for (const pugi::xml_node& node : doc.children()) {
        if (node.type() != pugi::node_doctype) continue;
        std::size_t at = static_cast<std::size_t>(node.offset_debug() < 0 ? 0 : node.offset_debug());
        if (std::size_t start = body.rfind("<!DOCTYPE", at); start != std::string_view::npos) at = start;
        doc.reset();
        return std::unexpected(cat("Document type declaration not allowed at offset ", skipped + at));
    }
    return {};
}

std::string_view local_name(std::string_view qualified_name) noexcept {
    if (std::size_t colon = qualified_name.rfind(':'); colon != std::string_view::npos)
        qualified_name.remove_prefix(colon + 1);
    return qualified_name;
}

std::string_view local_name(const pugi::xml_node& node) noexcept { return local_name(node.name()); }

pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view name) noexcept {
    for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute())
        if (local_name(attr.name()) == name) return attr;
    return {};
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) noexcept {
    for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element && local_name(node) == name) return node;
    return {};
}

// Iterative: deeply nested documents must not exhaust the stack.
pugi::xml_node next_in_order(const pugi::xml_node& node, const pugi::xml_node& root) noexcept {
    if (pugi::xml_node first = node.first_child()) return first;
    for (pugi::xml_node n = node; n && n != root; n = n.parent())
        if (pugi::xml_node next = n.next_sibling()) return next;
    return {};
}

pugi::xml_node find_descendant(const pugi::xml_node& root, std::string_view name) noexcept {
    for (pugi::xml_node node = root.first_child(); node; node = next_in_order(node, root))
        if (node.type() == pugi::node_element && local_name(node) == name) return node;
    return {};
}

std::optional<std::string_view> text(const pugi::xml_node& element) noexcept {
    const pugi::xml_node first = element.first_child();
    if (!first || !is_character_data(first)) return std::nullopt;
    return std::string_view(first.value());
}

std::string_view trim(std::string_view text) noexcept {
    // Leading: decode forward one sequence at a time.
    while (!text.empty()) {
        const utf8::Step step = utf8::decode(text, 0);
        if (!step.valid || !is_white_space(step.code_point)) break;
        text.remove_prefix(step.length);
    }
    // Trailing: step back over continuation bytes to the start of the last sequence.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const utf8::Step step = utf8::decode(text, start);
        if (!step.valid || start + step.length != text.size() || !is_white_space(step.code_point))
            break;
        text.remove_suffix(step.length);
    }
    return text;
}

std::optional<double> decimal(std::string_view text) noexcept {
    text = trim(text);
    // from_chars takes no "+", and would take "inf" and "nan", which no instrument writes for a
    // mass: a text must start like a decimal number.
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    const std::string_view body = !plus && text.starts_with('-') ? text.substr(1) : text;
    if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return std::nullopt;
    double value = 0.0;
    if (fenbrook_core::parse_double(text, value) != std::errc{} || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t min, std::int64_t max) noexcept {
    text = trim(text);
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text[0] == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace tarnwick::raw::xml
