// NumPy arrays over a record's peaks, and NumPy itself imported at first use (arrays.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "spectrum.hpp"

namespace tarnwick_py {

enum class PeakAxis { Mz, Intensity };

// A read-only NumPy array viewing the record's m/z (float64) or intensity (float32) values and
// keeping the record alive. NumPy is imported here, at first use; when it cannot be, ImportError
// naming numpy is raised. `property` names the caller in that message.
PyObject* peak_array(const SharedRecord& record, PeakAxis axis, const char* property);

// numpy.<name>, importing NumPy at first use; a failed import raises ImportError naming numpy and
// `caller`.
PyObject* numpy_attribute(const char* name, const char* caller);
// A new writable NumPy array of the dtype and shape with its bytes copied from `data` (which must
// hold exactly as many bytes as the array).
PyObject* numpy_array(const char* dtype, std::initializer_list<Py_ssize_t> shape, const void* data,
                      std::size_t bytes, const char* caller);
// A writable NumPy array of the shape (whose extents multiply to the vector's size) that takes
// the vector over, without a copy (owned_arrays.cpp).
PyObject* owned_float64_array(std::vector<double>&& values, std::initializer_list<Py_ssize_t> shape,
                              const char* caller);
PyObject* owned_int64_array(std::vector<std::int64_t>&& values, const char* caller);

}  // namespace tarnwick_py
