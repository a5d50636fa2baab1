// The module's classes and functions, each defined in its own source file and created or bound
// by the module's exec step (module.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnwick_py {

// Instances hold no Python references, so traversal and clearing visit nothing. (The heap type
// itself is kept alive for the process's lifetime by the module, so it never needs collecting.)
inline int traverse_nothing(PyObject*, visitproc, void*) { return 0; }
inline int clear_nothing(PyObject*) { return 0; }

// Type creators, each called at most once per process by the module's exec step (which keeps
// the returned new reference for the process's lifetime and reuses it for later module
// objects). An implementation may keep a borrowed copy to create instances.
PyObject* raw_reader_type_create();
PyObject* spectrum_type_create();
PyObject* spectrum_iter_type_create();  // spectrum_iter.cpp

// The module function iter_spectra (spectrum_iter.cpp), bound to the module by the exec step.
extern PyMethodDef iter_spectra_method;

// The lazy run (run.cpp, spectrum_stream.cpp).
PyObject* run_type_create();
PyObject* spectrum_stream_type_create();
PyObject* arrow_spectra_type_create();  // arrow.cpp
PyObject* run_follow_type_create();     // follow.cpp
// tarnwick.open, bound to the module by the exec step.
extern PyMethodDef open_method;

// Batch folders (batch.cpp): the classes Batch and BatchEntry, and tarnwick.open_batch.
PyObject* batch_type_create();
PyObject* batch_entry_type_create();
extern PyMethodDef open_batch_method;

// The Python helpers in _tarnwick (helpers.cpp).
extern PyMethodDef to_parquet_method;
extern PyMethodDef to_mzpeak_method;
extern PyMethodDef convert_many_method;
extern PyMethodDef report_method;
extern PyMethodDef to_mgf_method;

// The buffer exporter behind the NumPy arrays (arrays.cpp).
// The internal read-only buffer exporter behind the arrays; created by the exec step like the
// classes, but never a module attribute.
PyObject* peak_buffer_type_create();
// The same for the arrays that own what they view (owned_arrays.cpp).
PyObject* owned_buffer_type_create();

}  // namespace tarnwick_py
