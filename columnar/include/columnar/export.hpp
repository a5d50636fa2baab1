// Owned Arrow structs built in C++: a schema from a list of fields, an array from buffers held by
// shared owners, and a move-only holder that releases an array it still owns.
//
// Every exported node (schema or array, child or parent) carries its own private data, so that a
// consumer may move a child out and release it after its parent: a child's texts and buffers
// belong to the child. The child structs themselves live in their parent's private data, as the
// release rules allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "columnar/arrow_c.hpp"

namespace columnar {

// One field of a schema: its name, its Arrow format string, whether it may hold nulls, and its
// children (a list's single item field).
struct Field {
    std::string name;
    std::string format;
    bool nullable = false;
    std::vector<Field> children;
};

// Key-value metadata in the binary form of the C data interface: an int32 count, then each key
// and value as an int32 length and its bytes, in the machine's byte order.
std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& entries);

// Fills `out` with the struct-typed schema ("+s") of a record batch with these fields and the
// encoded metadata (empty: none). `out` is written only once everything is built, so a failure
// (std::bad_alloc) leaves it as it was.
void export_schema(const std::vector<Field>& fields, const std::string& metadata, ArrowSchema* out);

// A buffer of an array: its first byte and whatever keeps it alive (a vector, a decoded record).
// Both null for an absent buffer (a validity bitmap of an array without nulls).
struct Buffer {
    std::shared_ptr<const void> owner;
    const void* data = nullptr;
};

// The contents of its vector, which the buffer then owns.
template <class T>
Buffer buffer_of(std::vector<T> values) {
    auto owner = std::make_shared<const std::vector<T>>(std::move(values));
    const void* data = owner->data();
    return Buffer{std::move(owner), data};
}

// An array before export: what ArrowArray holds, with owners instead of a release callback.
struct ArrayParts {
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::int64_t offset = 0;
    std::vector<Buffer> buffers;
    std::vector<ArrayParts> children;
};

// Fills `out` with the array (children exported first); as with export_schema, `out` is written
// only at the end.
void export_array(ArrayParts parts, ArrowArray* out);

// An exported array held until it is handed over: releases it on destruction unless moved out.
class OwnedArray {
public:
    OwnedArray() noexcept { array_.release = nullptr; }
    explicit OwnedArray(ArrayParts parts) : OwnedArray() { export_array(std::move(parts), &array_); }
    OwnedArray(OwnedArray&& other) noexcept : array_(other.array_) { other.array_.release = nullptr; }
    OwnedArray& operator=(OwnedArray&& other) noexcept {
        if (this != &other) {
            reset();
            array_ = other.array_;
            other.array_.release = nullptr;
        }
        return *this;
    }
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    ~OwnedArray() { reset(); }

    const ArrowArray& get() const noexcept { return array_; }
    bool empty() const noexcept { return array_.release == nullptr; }
    // Moves the array into `out` (a bitwise move, as the interface defines it).
    void move_to(ArrowArray* out) noexcept {
        *out = array_;
        array_.release = nullptr;
    }

private:
    void reset() noexcept {
        if (array_.release) array_.release(&array_);
    }
    ArrowArray array_;
};

}  // namespace columnar
