#include "columnar/export.hpp"

#include <cstring>

namespace columnar {
namespace {

// ---- Schemas ---------------------------------------------------------------------------------

struct SchemaNode {
    std::string format;
    std::string name;
    std::string metadata;
    std::vector<std::unique_ptr<ArrowSchema>> child_structs;
    std::vector<ArrowSchema*> children;
};

// Releases the children not moved out by a consumer (nor left unfilled by a failed export).
template <class Struct>
void release_children(const std::vector<Struct*>& children) noexcept {
    for (Struct* child : children)
        if (child->release) child->release(child);
}

void release_schema(ArrowSchema* schema) {
    auto* node = static_cast<SchemaNode*>(schema->private_data);
    release_children(node->children);
    delete node;
    schema->release = nullptr;
}

void fill_schema(std::unique_ptr<SchemaNode> node, std::int64_t flags, ArrowSchema* out) {
    ArrowSchema schema{};
    schema.format = node->format.c_str();
    schema.name = node->name.c_str();
    schema.metadata = node->metadata.empty() ? nullptr : node->metadata.data();
    schema.flags = flags;
    schema.n_children = static_cast<std::int64_t>(node->children.size());
    schema.children = node->children.empty() ? nullptr : node->children.data();
    schema.dictionary = nullptr;
    schema.release = release_schema;
    schema.private_data = node.release();
    *out = schema;
}

std::unique_ptr<SchemaNode> schema_node(std::string format, std::string name, std::string metadata,
                                        const std::vector<Field>& children) {
    auto node = std::make_unique<SchemaNode>();
    node->format = std::move(format);
    node->name = std::move(name);
    node->metadata = std::move(metadata);
    node->child_structs.reserve(children.size());
    node->children.reserve(children.size());
    try {
        for (const Field& field : children) {
            node->child_structs.push_back(std::make_unique<ArrowSchema>());
            ArrowSchema* child = node->child_structs.back().get();
            child->release = nullptr;
            node->children.push_back(child);
            fill_schema(schema_node(field.format, field.name, {}, field.children),
                        field.nullable ? ARROW_FLAG_NULLABLE : 0, child);
        }
    } catch (...) {
        release_children(node->children);
        throw;
    }
    return node;
}

// ---- Arrays ----------------------------------------------------------------------------------

struct ArrayNode {
    std::vector<std::shared_ptr<const void>> owners;
    std::vector<const void*> buffers;
    std::vector<std::unique_ptr<ArrowArray>> child_structs;
    std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* array) {
    auto* node = static_cast<ArrayNode*>(array->private_data);
    release_children(node->children);
    delete node;
    array->release = nullptr;
}

}  // namespace

std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    const auto put_int = [&](std::size_t n) {
        const auto value = static_cast<std::int32_t>(n);
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        out.append(bytes, sizeof bytes);
    };
    put_int(entries.size());
    for (const auto& [key, value] : entries) {
        put_int(key.size());
        out += key;
        put_int(value.size());
        out += value;
    }
    return out;
}

void export_schema(const std::vector<Field>& fields, const std::string& metadata, ArrowSchema* out) {
    fill_schema(schema_node("+s", "", metadata, fields), 0, out);
}

void export_array(ArrayParts parts, ArrowArray* out) {
    auto node = std::make_unique<ArrayNode>();
    node->owners.reserve(parts.buffers.size());
    node->buffers.reserve(parts.buffers.size());
    for (Buffer& buffer : parts.buffers) {
        node->buffers.push_back(buffer.data);
        node->owners.push_back(std::move(buffer.owner));
    }
    node->child_structs.reserve(parts.children.size());
    node->children.reserve(parts.children.size());
    try {
        for (ArrayParts& child_parts : parts.children) {
            node->child_structs.push_back(std::make_unique<ArrowArray>());
            ArrowArray* child = node->child_structs.back().get();
            child->release = nullptr;
            node->children.push_back(child);
            export_array(std::move(child_parts), child);
        }
    } catch (...) {
        release_children(node->children);
        throw;
    }
    ArrowArray array{};
    array.length = parts.length;
    array.null_count = parts.null_count;
    array.offset = parts.offset;
    array.n_buffers = static_cast<std::int64_t>(node->buffers.size());
    array.n_children = static_cast<std::int64_t>(node->children.size());
    array.buffers = node->buffers.empty() ? nullptr : node->buffers.data();
    array.children = node->children.empty() ? nullptr : node->children.data();
    array.dictionary = nullptr;
    array.release = release_array;
    array.private_data = node.release();
    *out = array;
}

}  // namespace columnar
