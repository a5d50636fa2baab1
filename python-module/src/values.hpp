// Small conversions of the records' values to Python objects (values.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick_py {

PyObject* str_from(std::string_view text);  // UTF-8; an invalid byte becomes U+FFFD
PyObject* float_list(const double* values, std::size_t n);
PyObject* float_list(const float* values, std::size_t n);  // each value widened exactly
PyObject* optional_float(const std::optional<double>& value);
inline PyObject* none() { return Py_NewRef(Py_None); }
// convert(*value) for a present value, None for an absent one.
template <class T, class Convert>
PyObject* optional_of(const std::optional<T>& value, Convert convert) {
    return value ? convert(*value) : none();
}
PyObject* cv_term_dict(const fenbrook_core::CvTerm& term);
PyObject* extra_dict(const fenbrook_core::ExtraMap& extra);
PyObject* analyzer_str(fenbrook_core::Analyzer value);
PyObject* polarity_str(fenbrook_core::Polarity value);
PyObject* scan_mode_str(fenbrook_core::ScanMode value);
PyObject* activation_str(fenbrook_core::Activation value);
PyObject* mobility_kind_str(fenbrook_core::MobilityArrayKind value);
// Keys format_id, offset, byte_count, point_count, uncompressed_byte_count (int or None).
PyObject* spectrum_params_dict(const tarnwick::raw::SpectrumParams& params);

// Sets dict[key] = value and drops the reference to value; false (exception set) on failure,
// including value == NULL.
bool dict_put(PyObject* dict, const char* key, PyObject* value);

// A new list of item(x) for each x of `items` (a vector, const or not: item may take x over);
// NULL (exception set) when an item(x) is NULL.
template <class Items, class Item>
PyObject* list_of(Items&& items, Item item) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* value = item(items[i]);
        if (!value) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

}  // namespace tarnwick_py
