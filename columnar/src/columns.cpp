/*
 * Builds the Arrow field descriptions and column parts from which the batches are put together.
 * Text columns are packed as one run of characters with int32 offsets, and a text that would
 * outgrow them is refused with std::length_error. The list and struct helpers only wrap parts
 * built before, so the caller has to pass matching lengths.
 */
#include "columnar/columns.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace columnar {
namespace {

// A missing text adds no characters, so its offsets look like those of an empty text and only the
// validity buffer tells them apart. The values "ab", missing, "c" give the data "abc" and the
// offsets 0, 2, 2, 3.
template <class Text>
ArrayParts texts(const std::vector<std::optional<Text>>& values) {
    ArrayParts parts;
    parts.length = static_cast<std::int64_t>(values.size());
    std::vector<std::int32_t> offsets(values.size() + 1, 0);
    std::string data;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i]) data += *values[i];
        if (data.size() > kMaxListPoints) throw std::length_error("text column too long for a batch");
        offsets[i + 1] = static_cast<std::int32_t>(data.size());
    }
    Buffer validity = validity_of(values, parts.null_count);
    parts.buffers = {std::move(validity), buffer_of(std::move(offsets)),
                     buffer_of(std::vector<char>(data.begin(), data.end()))};
    return parts;
}

}  // namespace

Field column(std::string name, std::string format, bool nullable) {
    return Field{std::move(name), std::move(format), nullable, {}};
}

Field list_column(std::string name, std::string item_format) {
    return Field{std::move(name), "+l", false, {column("item", std::move(item_format))}};
}

ArrayParts text_column(const std::vector<std::optional<std::string_view>>& values) { return texts(values); }
ArrayParts text_column(const std::vector<std::optional<std::string>>& values) { return texts(values); }

ArrayParts repeated_text(std::string_view text, std::size_t rows) {
    // Dividing avoids the overflow that rows * text.size() could run into, and the test for zero
    // rows keeps the division valid.
    if (rows != 0 && text.size() > kMaxListPoints / rows) throw std::length_error("text column too long for a batch");
    ArrayParts parts;
    parts.length = static_cast<std::int64_t>(rows);
    std::vector<std::int32_t> offsets(rows + 1);
    // A text of 4 characters over 3 rows gives 0, 4, 8, 12.
    for (std::size_t i = 0; i <= rows; ++i) offsets[i] = static_cast<std::int32_t>(i * text.size());
    std::vector<char> data(rows * text.size());
    for (std::size_t i = 0; i < rows; ++i) std::memcpy(data.data() + i * text.size(), text.data(), text.size());
    // The empty first buffer stands for an absent validity bitmap, which Arrow allows for a column
    // without nulls.
    parts.buffers = {Buffer{}, buffer_of(std::move(offsets)), buffer_of(std::move(data))};
    return parts;
}

// The items hold the lists of all rows end to end, and the last offset must not pass their length.
ArrayParts list_of(std::size_t rows, const Buffer& offsets, ArrayParts items) {
    ArrayParts parts;
    parts.length = static_cast<std::int64_t>(rows);
    parts.buffers = {Buffer{}, offsets};
    parts.children.push_back(std::move(items));
    return parts;
}

ArrayParts struct_of(std::size_t rows, std::vector<ArrayParts> columns) {
    ArrayParts parts;
    parts.length = static_cast<std::int64_t>(rows);
    parts.buffers = {Buffer{}};
    parts.children = std::move(columns);
    return parts;
}

}  // namespace columnar
