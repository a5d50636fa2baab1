// The tarnwick module: multi-phase initialisation whose exec step registers the three classes
// and iter_spectra. The class objects are created once per process and shared by every module
// object, so a re-import (or a second module object) hands out the very same classes.
#include "classes.hpp"
#include "run_common.hpp"
#include "errors.hpp"
#include "pyref.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick_py {
namespace {

#if PY_VERSION_HEX >= 0x030D0000
PyMutex g_types_lock = {0};  // blocks without holding the interpreter lock
void lock_types() { PyMutex_Lock(&g_types_lock); }
void unlock_types() { PyMutex_Unlock(&g_types_lock); }
#else
// Without free threading the interpreter lock already serialises the exec steps.
void lock_types() {}
void unlock_types() {}
#endif

// One strong reference each, held for the process's lifetime.
PyObject* g_raw_reader_type = nullptr;
PyObject* g_spectrum_type = nullptr;
PyObject* g_spectrum_iter_type = nullptr;
PyObject* g_peak_buffer_type = nullptr;  // internal: never a module attribute
PyObject* g_owned_buffer_type = nullptr;  // internal: never a module attribute
PyObject* g_run_type = nullptr;
PyObject* g_spectrum_stream_type = nullptr;
PyObject* g_arrow_spectra_type = nullptr;
PyObject* g_run_follow_type = nullptr;
PyObject* g_device_table_type = nullptr;  // made by Run.device_arrow; not a module attribute
PyObject* g_batch_type = nullptr;
PyObject* g_batch_entry_type = nullptr;

// The class object, created on first use; NULL with the exception set if creation fails (a
// later import tries again).
PyObject* type_once(PyObject*& slot, PyObject* (*create)()) {
    lock_types();
    if (!slot) slot = create();
    PyObject* type = slot;
    unlock_types();
    return type;
}

// Appends the name to __all__ (creating the list when the module has none), then sets the
// attribute. `value` is borrowed.
int register_name(PyObject* module, const char* name, PyObject* value) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (!dict) return -1;
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    if (!all) {
        if (PyErr_Occurred()) return -1;
        PyRef list(PyList_New(0));
        if (!list || PyDict_SetItemString(dict, "__all__", list.get()) < 0) return -1;
        all = list.get();  // the module dict keeps it alive
    }
    PyRef text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return -1;
    return PyModule_AddObjectRef(module, name, value);
}

int register_type(PyObject* module, const char* name, PyObject*& slot, PyObject* (*create)()) {
    PyObject* type = type_once(slot, create);
    if (!type) return -1;
    return register_name(module, name, type);
}

int tarnwick_exec(PyObject* module) {
    lock_types();
    const bool have_internal = internal_error_type_init();
    unlock_types();
    if (!have_internal) return -1;

    // The package's version, the one the reader reports in run metadata; not in __all__.
    PyRef version(PyUnicode_FromStringAndSize(tarnwick::kSoftwareVersion.data(),
                                              static_cast<Py_ssize_t>(tarnwick::kSoftwareVersion.size())));
    if (!version || PyModule_AddObjectRef(module, "__version__", version.get()) < 0) return -1;

    if (register_type(module, "RawReader", g_raw_reader_type, raw_reader_type_create) < 0 ||
        register_type(module, "Spectrum", g_spectrum_type, spectrum_type_create) < 0 ||
        register_type(module, "SpectrumIter", g_spectrum_iter_type, spectrum_iter_type_create) < 0 ||
        !type_once(g_peak_buffer_type, peak_buffer_type_create) ||
        !type_once(g_owned_buffer_type, owned_buffer_type_create) ||
        !type_once(g_device_table_type, device_table_type_create))
        return -1;

    // A built-in function bound to this module object (its __self__ and __module__).
    PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    PyRef function(PyCFunction_NewEx(&iter_spectra_method, module, module_name.get()));
    if (!function || register_name(module, "iter_spectra", function.get()) < 0) return -1;

    // The lazy run and its Arrow export: module attributes beside the four names of __all__.
    PyObject* run_type = type_once(g_run_type, run_type_create);
    PyObject* stream_type = type_once(g_spectrum_stream_type, spectrum_stream_type_create);
    PyObject* arrow_type = type_once(g_arrow_spectra_type, arrow_spectra_type_create);
    PyObject* follow_type = type_once(g_run_follow_type, run_follow_type_create);
    if (!run_type || !stream_type || !arrow_type || !follow_type || PyModule_AddObjectRef(module, "Run", run_type) < 0 ||
        PyModule_AddObjectRef(module, "SpectrumStream", stream_type) < 0 ||
        PyModule_AddObjectRef(module, "ArrowSpectra", arrow_type) < 0 ||
        PyModule_AddObjectRef(module, "RunFollow", follow_type) < 0)
        return -1;
    // Batch folders, beside the run.
    PyObject* batch_type = type_once(g_batch_type, batch_type_create);
    PyObject* entry_type = type_once(g_batch_entry_type, batch_entry_type_create);
    if (!batch_type || !entry_type || PyModule_AddObjectRef(module, "Batch", batch_type) < 0 ||
        PyModule_AddObjectRef(module, "BatchEntry", entry_type) < 0)
        return -1;
    for (PyMethodDef* method : {&open_method, &open_batch_method, &to_parquet_method, &to_mzpeak_method,
                                &convert_many_method, &to_mgf_method, &report_method}) {
        PyRef function(PyCFunction_NewEx(method, module, module_name.get()));
        if (!function || PyModule_AddObjectRef(module, method->ml_name, function.get()) < 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot tarnwick_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tarnwick_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef tarnwick_module = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",      // m_name
    "",              // m_doc
    0,               // m_size: no per-module state
    nullptr,         // m_methods: iter_spectra is added by the exec step
    tarnwick_slots,  // m_slots
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnwick_py

PyMODINIT_FUNC PyInit_tarnwick(void) { return PyModuleDef_Init(&tarnwick_py::tarnwick_module); }
