#include "tarnwick/raw/msscan_schema.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <pugixml.hpp>

#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::schema {
namespace {

constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// Members laid out in all (a repeated empty type still costs work, not fields).
constexpr std::uint64_t kMaxWork = 1u << 16;

struct BuiltIn {
    std::string_view name;
    FieldType type;
};
constexpr BuiltIn kBuiltIns[] = {
    {"byte", FieldType::I8},   {"unsignedByte", FieldType::U8},   {"short", FieldType::I16},
    {"unsignedShort", FieldType::U16}, {"int", FieldType::I32},   {"unsignedInt", FieldType::U32},
    {"long", FieldType::I64},  {"unsignedLong", FieldType::U64},  {"float", FieldType::F32},
    {"double", FieldType::F64},
};

std::string_view prefix_of(std::string_view qualified_name) noexcept {
    const std::size_t colon = qualified_name.find(':');
    return colon == std::string_view::npos ? std::string_view{} : qualified_name.substr(0, colon);
}

// The namespace a prefix stands for where `node` is; none when the prefix is not declared. The
// empty prefix without a default namespace is no namespace at all.
std::optional<std::string_view> namespace_of(pugi::xml_node node, std::string_view prefix) {
    if (prefix == "xml") return kXmlNamespace;
    for (; node; node = node.parent()) {
        if (node.type() != pugi::node_element) continue;
        for (const pugi::xml_attribute& attr : node.attributes()) {
            const std::string_view name = attr.name();
            const bool match = prefix.empty() ? name == "xmlns"
                                              : name.size() == 6 + prefix.size() && name.starts_with("xmlns:") &&
                                                    name.substr(6) == prefix;
            if (match) return std::string_view(attr.value());
        }
    }
    if (prefix.empty()) return std::string_view{};
    return std::nullopt;
}

bool is_xsd(const pugi::xml_node& node) {
    return node.type() == pugi::node_element && namespace_of(node, prefix_of(node.name())) == kXsd;
}

bool is_xsd(const pugi::xml_node& node, std::string_view local) {
    return is_xsd(node) && xml::local_name(node) == local;
}

pugi::xml_node xsd_child(const pugi::xml_node& parent, std::string_view local) {
    for (const pugi::xml_node& child : parent.children())
        if (is_xsd(child, local)) return child;
    return {};
}

std::string_view attribute_text(const pugi::xml_node& node, std::string_view name) {
    return xml::trim(xml::attribute(node, name).value());
}

struct Occurs {
    bool unbounded = false;
    std::uint32_t count = 1;
};

struct MemberType {
    std::optional<FieldType> built_in;
    pugi::xml_node complex;  // the xs:complexType, when not built in
    std::string name;        // as written, for messages
};

class Builder {
public:
    explicit Builder(const pugi::xml_node& root) : root_(root) {}

    Result<RecordLayout> build() {
        for (const pugi::xml_node& child : root_.children()) {
            if (!is_xsd(child, "complexType")) continue;
            const std::string_view name = attribute_text(child, "name");
            if (name.empty()) continue;
            if (!types_.emplace(name, child).second)
                return fail(cat("two xs:complexType definitions are named ", tarnwick::quoted(name)));
        }
        auto record = record_type();
        if (!record) return std::unexpected(std::move(record.error()));
        if (auto laid = lay_out_record(record->first, record->second); !laid)
            return std::unexpected(std::move(laid.error()));
        for (const auto& [part, label] : {std::pair{&out_.prefix, "record"}, std::pair{&out_.block, "block"},
                                          std::pair{&out_.suffix, "suffix"}}) {
            std::vector<std::string_view> names;
            names.reserve(part->fields.size());
            for (const Field& f : part->fields) names.push_back(f.name);
            std::sort(names.begin(), names.end());
            if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end())
                return fail(cat("the field ", tarnwick::quoted(*dup), " appears twice in the ", label));
        }
        return std::move(out_);
    }

private:
    static std::unexpected<Error> fail(std::string message) { return parse_error(std::move(message)); }

    // The record type: the type of the repeated child of a top-level element (MSScanBin ->
    // ScanRecord maxOccurs="unbounded" -> ScanRecordType), else the type named ScanRecordType.
    Result<std::pair<pugi::xml_node, std::string>> record_type() {
        for (const pugi::xml_node& top : root_.children()) {
            if (!is_xsd(top, "element")) continue;
            const pugi::xml_node inline_type = xsd_child(top, "complexType");
            for (const pugi::xml_node& sequence : inline_type.children()) {
                if (!is_xsd(sequence, "sequence")) continue;
                for (const pugi::xml_node& element : sequence.children()) {
                    if (!is_xsd(element, "element") || attribute_text(element, "maxOccurs") != "unbounded")
                        continue;
                    auto type = member_type(element, attribute_text(element, "name"));
                    if (type && !type->built_in) return std::pair{type->complex, type->name};
                }
            }
        }
        if (auto it = types_.find("ScanRecordType"); it != types_.end())
            return std::pair{it->second, std::string("ScanRecordType")};
        return fail("no scan record type: no top-level element repeats a complex type, and no "
                    "xs:complexType is named \"ScanRecordType\"");
    }

    // The xs:element members of a complex type in document order; plain nested sequences are
    // flattened. Anything whose byte layout is not a plain sequence is refused.
    Result<void> collect(const pugi::xml_node& container, std::string_view owner, std::uint32_t depth,
                         std::vector<pugi::xml_node>& out) {
        if (depth > kMaxDepth)
            return fail(cat("xs:sequence nested more than ", kMaxDepth, " deep in ", owner));
        for (const pugi::xml_node& child : container.children()) {
            if (child.type() != pugi::node_element) continue;
            if (!is_xsd(child))
                return fail(cat("<", child.name(), "> in ", owner, " is not an XML Schema construct"));
            const std::string_view local = xml::local_name(child);
            if (local == "annotation") continue;
            if (local == "element" && depth > 0) {
                out.push_back(child);
            } else if (local == "sequence") {
                const std::string_view max = attribute_text(child, "maxOccurs");
                if (!max.empty() && max != "1")
                    return fail(cat(child.name(), " with maxOccurs=", tarnwick::quoted(max), " in ", owner,
                                    " is not supported"));
                if (auto r = collect(child, owner, depth + 1, out); !r) return r;
            } else if (local == "attribute" || local == "attributeGroup" || local == "anyAttribute") {
                return fail(cat(child.name(), " in ", owner,
                                " is not supported: attributes have no place in a binary record"));
            } else {
                return fail(cat(child.name(), " in ", owner, " is not supported"));
            }
        }
        return {};
    }

    Result<Occurs> occurs(const pugi::xml_node& element, std::string_view name) {
        const pugi::xml_attribute attr = xml::attribute(element, "maxOccurs");
        if (!attr) return Occurs{};
        const std::string_view text = xml::trim(attr.value());
        if (text == "unbounded") return Occurs{true, 0};
        std::uint64_t value = 0;
        bool digits = !text.empty();
        for (char c : text) {
            if (c < '0' || c > '9' || value > kMaxOccurs) {
                digits = digits && c >= '0' && c <= '9';
                break;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (!digits)
            return fail(cat("element ", tarnwick::quoted(name), " has maxOccurs=", tarnwick::quoted(text), ", which is not a count"));
        if (value > kMaxOccurs)
            return fail(cat("element ", tarnwick::quoted(name), " has maxOccurs=", tarnwick::quoted(text), "; at most ",
                            kMaxOccurs, " repeats are read"));
        return Occurs{false, static_cast<std::uint32_t>(value)};
    }

    Result<MemberType> member_type(const pugi::xml_node& element, std::string_view name) {
        if (const pugi::xml_attribute ref = xml::attribute(element, "ref"))
            return fail(cat("element ref=", tarnwick::quoted(ref.value()), " is not supported"));
        const pugi::xml_node inline_complex = xsd_child(element, "complexType");
        const pugi::xml_node inline_simple = xsd_child(element, "simpleType");
        const pugi::xml_attribute type = xml::attribute(element, "type");
        if (type) {
            if (inline_complex || inline_simple)
                return fail(cat("element ", tarnwick::quoted(name), " has both a type attribute and an inline type"));
            const std::string_view qname = xml::trim(type.value());
            const std::string_view prefix = prefix_of(qname);
            const std::string_view local = xml::local_name(qname);
            const auto ns = namespace_of(element, prefix);
            if (!ns)
                return fail(cat("element ", tarnwick::quoted(name), " has type ", tarnwick::quoted(qname), ", whose prefix ",
                                tarnwick::quoted(prefix), " is not declared"));
            if (*ns == kXsd) {
                for (const BuiltIn& b : kBuiltIns)
                    if (b.name == local) return MemberType{b.type, {}, std::string(qname)};
                return fail(cat("element ", tarnwick::quoted(name), " has type ", tarnwick::quoted(qname),
                                ", which has no fixed width in a binary record"));
            }
            const auto it = types_.find(local);
            if (it == types_.end())
                return fail(cat("element ", tarnwick::quoted(name), " has type ", tarnwick::quoted(qname),
                                ", which the schema does not define"));
            return MemberType{std::nullopt, it->second, std::string(local)};
        }
        if (inline_complex) return MemberType{std::nullopt, inline_complex, std::string(name)};
        if (inline_simple)
            return fail(cat("element ", tarnwick::quoted(name), " has an inline xs:simpleType, which has no fixed width"));
        return fail(cat("element ", tarnwick::quoted(name), " has no type"));
    }

    Result<std::string_view> element_name(const pugi::xml_node& element, std::string_view owner) {
        if (const pugi::xml_attribute ref = xml::attribute(element, "ref"))
            return fail(cat("element ref=", tarnwick::quoted(ref.value()), " in ", owner, " is not supported"));
        const std::string_view name = attribute_text(element, "name");
        if (name.empty()) return fail(cat("an xs:element in ", owner, " has no name"));
        return name;
    }

    Result<void> add_field(Part& part, std::string name, FieldType type) {
        if (++fields_ > kMaxFields) return fail(cat("the record has more than ", kMaxFields, " fields"));
        if (part.size + width(type) > kMaxPartSize)
            return fail(cat("the record is larger than ", kMaxPartSize, " bytes"));
        part.fields.push_back(Field{std::move(name), part.size, type});
        part.size += width(type);
        return {};
    }

    // One instance of a member at the end of `part`: a field, or its complex type inlined.
    Result<void> add_member(Part& part, const MemberType& type, std::string name, std::uint32_t depth) {
        if (++work_ > kMaxWork) return fail("the record layout is too large");
        if (type.built_in) return add_field(part, std::move(name), *type.built_in);
        if (std::find(stack_.begin(), stack_.end(), type.complex) != stack_.end())
            return fail(cat("type ", tarnwick::quoted(type.name), " contains itself"));
        if (depth >= kMaxDepth) return fail(cat("types are nested more than ", kMaxDepth, " deep at ", tarnwick::quoted(name)));
        stack_.push_back(type.complex);
        auto r = lay_out_type(part, type.complex, type.name, name + ".", depth + 1);
        stack_.pop_back();
        return r;
    }

    // The members of a type below the record, appended to `part`.
    Result<void> lay_out_type(Part& part, const pugi::xml_node& type, std::string_view owner,
                              const std::string& path, std::uint32_t depth) {
        std::vector<pugi::xml_node> members;
        if (auto r = collect_members(type, owner, members); !r) return r;
        for (const pugi::xml_node& element : members) {
            auto name = element_name(element, owner);
            if (!name) return std::unexpected(std::move(name.error()));
            auto count = occurs(element, *name);
            if (!count) return std::unexpected(std::move(count.error()));
            if (count->unbounded)
                return fail(cat("element ", tarnwick::quoted(*name), " in ", owner,
                                " has maxOccurs=\"unbounded\" below the record"));
            auto member = member_type(element, *name);
            if (!member) return std::unexpected(std::move(member.error()));
            if (auto r = repeat(part, *member, path + std::string(*name), count->count, depth); !r) return r;
        }
        return {};
    }

    Result<void> repeat(Part& part, const MemberType& member, const std::string& name, std::uint32_t count,
                        std::uint32_t depth) {
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string instance = count == 1 ? name : cat(name, "[", i, "]");
            if (auto r = add_member(part, member, std::move(instance), depth); !r) return r;
        }
        // A zero count still costs a step, so that nested empty repeats stay bounded.
        if (count == 0 && ++work_ > kMaxWork) return fail("the record layout is too large");
        return {};
    }

    // A complex type's children: annotations, one xs:sequence (nothing else gives a byte layout).
    Result<void> collect_members(const pugi::xml_node& type, std::string_view owner,
                                 std::vector<pugi::xml_node>& members) {
        return collect(type, owner, 0, members);
    }

    Result<void> lay_out_record(const pugi::xml_node& type, const std::string& owner) {
        std::vector<pugi::xml_node> members;
        if (auto r = collect_members(type, owner, members); !r) return r;

        // The block: the one unbounded member, else an element named SpectrumParamValues.
        std::optional<std::size_t> block;
        std::uint32_t block_count = 0;
        std::vector<std::string_view> names;
        std::vector<Occurs> counts;
        for (std::size_t i = 0; i < members.size(); ++i) {
            auto name = element_name(members[i], owner);
            if (!name) return std::unexpected(std::move(name.error()));
            auto count = occurs(members[i], *name);
            if (!count) return std::unexpected(std::move(count.error()));
            names.push_back(*name);
            counts.push_back(*count);
            if (!count->unbounded) continue;
            if (block)
                return fail(cat("a second element with maxOccurs=\"unbounded\" in ", owner, ": ",
                                tarnwick::quoted(*name), " after ", tarnwick::quoted(names[*block])));
            block = i;
        }
        if (!block) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (names[i] != "SpectrumParamValues") continue;
                if (counts[i].count == 0)
                    return fail("the element \"SpectrumParamValues\" has maxOccurs=\"0\"");
                block = i;
                block_count = counts[i].count;
                out_.fixed_block_count = block_count;
                break;
            }
        }
        if (!block)
            return fail(cat("the record type ", tarnwick::quoted(owner),
                            " has no element with maxOccurs=\"unbounded\" and no \"SpectrumParamValues\""));

        for (std::size_t i = 0; i < members.size(); ++i) {
            auto member = member_type(members[i], names[i]);
            if (!member) return std::unexpected(std::move(member.error()));
            if (i == *block) {
                if (member->built_in)
                    return fail(cat("the repeated element ", tarnwick::quoted(names[i]), " has the built-in type ",
                                    tarnwick::quoted(member->name), "; a block of fields is needed"));
                stack_.push_back(member->complex);
                auto r = lay_out_type(out_.block, member->complex, member->name, "", 1);
                stack_.pop_back();
                if (!r) return r;
                continue;
            }
            Part& part = i < *block ? out_.prefix : out_.suffix;
            if (auto r = repeat(part, *member, std::string(names[i]), counts[i].count, 0); !r) return r;
        }
        return {};
    }

    pugi::xml_node root_;
    std::map<std::string_view, pugi::xml_node, std::less<>> types_;
    std::vector<pugi::xml_node> stack_;
    std::uint32_t fields_ = 0;
    std::uint64_t work_ = 0;
    RecordLayout out_;
};

}  // namespace

std::uint32_t width(FieldType type) noexcept {
    switch (type) {
        case FieldType::I8:
        case FieldType::U8: return 1;
        case FieldType::I16:
        case FieldType::U16: return 2;
        case FieldType::I32:
        case FieldType::U32:
        case FieldType::F32: return 4;
        case FieldType::I64:
        case FieldType::U64:
        case FieldType::F64: return 8;
    }
    return 0;
}

bool is_float(FieldType type) noexcept { return type == FieldType::F32 || type == FieldType::F64; }

bool is_signed(FieldType type) noexcept {
    return type == FieldType::I8 || type == FieldType::I16 || type == FieldType::I32 || type == FieldType::I64;
}

std::string_view type_name(FieldType type) noexcept {
    switch (type) {
        case FieldType::I8: return "xs:byte";
        case FieldType::U8: return "xs:unsignedByte";
        case FieldType::I16: return "xs:short";
        case FieldType::U16: return "xs:unsignedShort";
        case FieldType::I32: return "xs:int";
        case FieldType::U32: return "xs:unsignedInt";
        case FieldType::I64: return "xs:long";
        case FieldType::U64: return "xs:unsignedLong";
        case FieldType::F32: return "xs:float";
        case FieldType::F64: return "xs:double";
    }
    return "?";
}

const Field* Part::find(std::string_view name) const noexcept {
    for (const Field& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

Result<RecordLayout> parse(std::string_view text) {
    pugi::xml_document doc;
    if (auto parsed = xml::parse(doc, text); !parsed) return parse_error(parsed.error());
    const pugi::xml_node root = doc.document_element();
    if (!is_xsd(root, "schema"))
        return parse_error(cat("the root element <", root.name(), "> is not an XML Schema xs:schema"));
    return Builder(root).build();
}

}  // namespace tarnwick::raw::schema
