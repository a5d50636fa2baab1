// Error mapping: the library's errors, impossible failures and the exception being handled.
#include "errors.hpp"

#include "pyref.hpp"
#include "values.hpp"

namespace tarnwick_py {

PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // From Python 3.12 the pending exception is a single, already normalised object carrying its
    // traceback, so the fetch, normalise and attach steps of the other branch fall away.
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    // PyErr_Fetch hands the traceback over separately, and returning only the value would lose it.
    // The setter takes its own reference, so tb is still released below.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

void restore_exception(PyObject* exception) noexcept {
    if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    // PyErr_Restore steals all three references. The type therefore gets a new one, while
    // PyException_GetTraceback already returns a new one, or NULL when there is no traceback.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
#endif
}

namespace {
// Built from the bytes with their length: a message may hold any byte, NUL included.
PyObject* set_error(PyObject* type, std::string_view message) noexcept {
    PyRef text(str_from(message));
    // If the text cannot be built, type is not raised, but callers still get NULL.
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}
}  // namespace

PyObject* runtime_error(std::string_view message) { return set_error(PyExc_RuntimeError, message); }

PyObject* core_err(const fenbrook_core::Error& error) { return runtime_error(error.display()); }

PyObject* raw_err(const tarnwick::Error& error) { return runtime_error(error.display()); }

namespace {
PyObject* g_internal_error = nullptr;  // one strong reference for the process's lifetime
}

PyObject* internal_error_type() noexcept { return g_internal_error; }

bool internal_error_type_init() {
    if (g_internal_error) return true;
    g_internal_error = PyErr_NewExceptionWithDoc(
        "tarnwick.InternalError",
        "An internal failure of the tarnwick module (a violated invariant).",
        PyExc_BaseException, nullptr);
    return g_internal_error != nullptr;
}

PyObject* internal_failure(std::string_view message) noexcept {
    // Before internal_error_type_init has succeeded there is no class to raise, so SystemError
    // stands in.
    return set_error(g_internal_error ? g_internal_error : PyExc_SystemError, message);
}

}  // namespace tarnwick_py
