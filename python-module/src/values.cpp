// Record values to new Python objects. Each function returns a new reference, or NULL with the
// interpreter's exception set; a partly built list or dict is released before returning.
#include "values.hpp"
#include "pyref.hpp"

namespace tarnwick_py {

PyObject* str_from(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

namespace {

template <class T>
PyObject* float_list_of(const T* values, std::size_t n) {
    // Allocated at its final size and filled in place: no appends, no resizing.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
        if (!item) {
            Py_DECREF(list);  // the unfilled slots are NULL, which the list's release skips
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* enum_text(std::string_view text) { return str_from(text); }

}  // namespace

PyObject* float_list(const double* values, std::size_t n) { return float_list_of(values, n); }
PyObject* float_list(const float* values, std::size_t n) { return float_list_of(values, n); }

PyObject* optional_float(const std::optional<double>& value) {
    return optional_of(value, PyFloat_FromDouble);
}

bool dict_put(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* cv_term_dict(const fenbrook_core::CvTerm& term) {
    PyRef dict(PyDict_New());
    if (!dict || !dict_put(dict.get(), "accession", str_from(term.accession)) ||
        !dict_put(dict.get(), "name", str_from(term.name)))
        return nullptr;
    return dict.release();
}

// std::map iterates in ascending byte-wise key order, which is the insertion order wanted.
PyObject* extra_dict(const fenbrook_core::ExtraMap& extra) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : extra) {
        PyRef k(str_from(key));
        PyRef v(k ? str_from(value) : nullptr);
        if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* analyzer_str(fenbrook_core::Analyzer value) { return enum_text(to_text(value)); }
PyObject* polarity_str(fenbrook_core::Polarity value) { return enum_text(to_text(value)); }
PyObject* scan_mode_str(fenbrook_core::ScanMode value) { return enum_text(to_text(value)); }
PyObject* activation_str(fenbrook_core::Activation value) { return enum_text(to_text(value)); }
PyObject* mobility_kind_str(fenbrook_core::MobilityArrayKind value) {
    return enum_text(to_text(value));
}

PyObject* spectrum_params_dict(const tarnwick::raw::SpectrumParams& params) {
    PyRef dict(PyDict_New());
    if (!dict || !dict_put(dict.get(), "format_id", PyLong_FromUnsignedLong(params.format_id)) ||
        !dict_put(dict.get(), "offset", PyLong_FromUnsignedLongLong(params.offset)) ||
        !dict_put(dict.get(), "byte_count", PyLong_FromUnsignedLong(params.byte_count)) ||
        !dict_put(dict.get(), "point_count", PyLong_FromUnsignedLong(params.point_count)) ||
        !dict_put(dict.get(), "uncompressed_byte_count",
                  optional_of(params.uncompressed_byte_count, PyLong_FromUnsignedLong)))
        return nullptr;
    return dict.release();
}

}  // namespace tarnwick_py
