// Columns of a record batch, built from plain vectors: the pieces every batch builder uses (the
// two layouts here, and the writers of other formats that hand batches to Arrow).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/export.hpp"
#include "fenbrook_core/array_pool.hpp"

namespace columnar {

// The most points (or text bytes) one list (or text column) of a batch can count: its offsets
// are int32.
inline constexpr std::size_t kMaxListPoints = std::numeric_limits<std::int32_t>::max();

Field column(std::string name, std::string format, bool nullable = false);
Field list_column(std::string name, std::string item_format);

// A column without nulls: a validity buffer that is absent, then the values.
template <class T>
ArrayParts values_column(std::vector<T> values) {
    ArrayParts parts;
    parts.length = static_cast<std::int64_t>(values.size());
    parts.buffers = {Buffer{}, buffer_of(std::move(values))};
    return parts;
}

// The validity bitmap of present values (least significant bit first), or an absent buffer when
// every value is present; counts the nulls.
template <class Optional>
Buffer validity_of(const std::vector<Optional>& values, std::int64_t& null_count) {
    null_count = static_cast<std::int64_t>(std::count_if(values.begin(), values.end(), [](const auto& v) { return !v; }));
    if (null_count == 0) return Buffer{};
    std::vector<std::uint8_t> bits((values.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return buffer_of(std::move(bits));
}

// A column of numbers that may be absent; a null's slot holds 0.
template <class T>
ArrayParts nullable_column(const std::vector<std::optional<T>>& values) {
    ArrayParts parts;
    parts.length = static_cast<std::int64_t>(values.size());
    std::vector<T> data(values.size(), T{});
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i]) data[i] = *values[i];
    parts.buffers = {validity_of(values, parts.null_count), buffer_of(std::move(data))};
    return parts;
}

// A UTF-8 text column ("u"); std::length_error past kMaxListPoints bytes.
ArrayParts text_column(const std::vector<std::optional<std::string_view>>& values);
ArrayParts text_column(const std::vector<std::optional<std::string>>& values);

// The same text in every one of `rows` rows.
ArrayParts repeated_text(std::string_view text, std::size_t rows);

// A list column over shared offsets and its item values.
ArrayParts list_of(std::size_t rows, const Buffer& offsets, ArrayParts items);

// A buffer over values that go back to the pool (when not null) once the last owner lets go.
template <class T>
Buffer pooled_buffer_of(std::vector<T> values, std::shared_ptr<fenbrook_core::ArrayPool> pool) {
    if (!pool) return buffer_of(std::move(values));
    struct Owner {
        Owner(std::vector<T> v, std::shared_ptr<fenbrook_core::ArrayPool> p) noexcept
            : values(std::move(v)), pool(std::move(p)) {}
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() { pool->give(std::move(values)); }

        std::vector<T> values;
        std::shared_ptr<fenbrook_core::ArrayPool> pool;
    };
    auto owner = std::make_shared<Owner>(std::move(values), std::move(pool));
    const void* data = owner->values.data();
    return Buffer{std::move(owner), data};
}

// The m/z (or intensity) values of segments of records (each with .record, a shared pointer, and
// .first, .count): the record's own array where there is a single segment, else the segments'
// values copied one after another (into an array of `pool` when given, which gets it back once the
// buffer is released).
template <class T, class Segments, class ArrayOf>
ArrayParts point_values(const Segments& segments, std::size_t total, ArrayOf array_of,
                        const std::shared_ptr<fenbrook_core::ArrayPool>& pool = nullptr) {
    ArrayParts parts;
    parts.length = static_cast<std::int64_t>(total);
    if (segments.size() == 1) {
        const auto& s = segments.front();
        const std::vector<T>& values = array_of(*s.record);
        parts.offset = static_cast<std::int64_t>(s.first);
        // Owned by the record: the buffer keeps the whole record alive, and with it the array.
        parts.buffers = {Buffer{}, Buffer{std::shared_ptr<const void>(s.record, values.data()), values.data()}};
        return parts;
    }
    std::vector<T> data = pool ? pool->take<T>(total) : std::vector<T>(total);
    std::size_t at = 0;
    for (const auto& s : segments) {
        const std::vector<T>& values = array_of(*s.record);
        if (s.count) std::memcpy(data.data() + at, values.data() + s.first, s.count * sizeof(T));
        at += s.count;
    }
    parts.buffers = {Buffer{}, pooled_buffer_of(std::move(data), pool)};
    return parts;
}

// A struct array (a record batch) of these columns.
ArrayParts struct_of(std::size_t rows, std::vector<ArrayParts> columns);

}  // namespace columnar
