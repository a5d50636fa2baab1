// The Arrow C data interface and C stream interface: plain C structs that hand columnar data and
// streams of record batches between libraries in one process, with no Arrow library on either
// side. The layouts and guards below are the published ones, so that a translation unit that also
// sees another producer's declarations compiles them once.
//
//   ArrowSchema        a type: format string ("l" int64, "g" float64, "+l" list, "+s" struct, ...),
//                      name, metadata, flags, children; released by its own callback
//   ArrowArray         the values: length, null count, offset, buffers (validity first), children
//   ArrowArrayStream   get_schema / get_next (a released array marks the end) / get_last_error /
//                      release; errors are errno numbers (EINVAL, ENOMEM, EIO, ...)
//
// A struct is released once, by calling its release callback, which sets release to NULL. A
// consumer may move a struct (copy it bitwise and mark the original released), children included.
#pragma once

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
