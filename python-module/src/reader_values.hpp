// What a RawReader and a Run both answer (reader_values.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "fenbrook_core/source.hpp"

namespace tarnwick {
class Reader;
}

namespace tarnwick_py {

PyObject* run_info_dict(const tarnwick::Reader& reader);
PyObject* device_info_value(const tarnwick::Reader& reader);  // a dict, or None
// Every chromatogram of the sequence as a list of dicts; the first error raises RuntimeError.
PyObject* chromatogram_list(fenbrook_core::ChromatogramSequence& sequence);

}  // namespace tarnwick_py
