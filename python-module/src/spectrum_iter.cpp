// Placeholder for the streaming iterator: the type exists, iter_spectra is not available yet.
#include "common.hpp"

namespace tarnwick_py {
namespace {

PyObject* iter_spectra(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "iter_spectra is not available yet");
    return nullptr;
}

PyType_Slot slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.SpectrumIter", sizeof(PyObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                    slots};

}  // namespace

PyObject* spectrum_iter_type_create() { return PyType_FromSpec(&spec); }

PyMethodDef iter_spectra_method = {
    "iter_spectra", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(iter_spectra)),
    METH_FASTCALL | METH_KEYWORDS,
    "iter_spectra(path)\n--\n\nDecode spectra one at a time without buffering the whole "
    "acquisition."};

}  // namespace tarnwick_py
