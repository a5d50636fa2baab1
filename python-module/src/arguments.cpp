// Argument conversion in the interpreter's own manner and texts.
#include "arguments.hpp"

#include <string>

#include "errors.hpp"
#include "pyref.hpp"

namespace tarnwick_py {

namespace {

// Like the helper below, returns null with the exception set, so callers can return the result
// directly.
PyObject* missing_argument(const char* callable, const char* name) {
    PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: '%s'", callable,
                 name);
    return nullptr;
}

PyObject* too_many_positional(const char* callable, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%s takes 1 positional arguments but %zd were given", callable,
                 given);
    return nullptr;
}

// Matches one keyword against the parameter. `slot` holds the argument found so far (by
// position or by an earlier keyword).
bool take_keyword(const char* callable, const char* name, PyObject* keyword, PyObject* value,
                  PyObject*& slot) {
    // A keyword that is not a string counts as a mismatch and is reported as unexpected.
    const int is_name = PyUnicode_Check(keyword) ? PyUnicode_CompareWithASCIIString(keyword, name) == 0
                                                 : 0;
    if (!is_name) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", callable,
                     keyword);
        return false;
    }
    // Catches an argument given both by position and by keyword, as well as a repeated keyword.
    if (slot) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", callable, name);
        return false;
    }
    slot = value;
    return true;
}

}  // namespace

// Checks in the interpreter's order: surplus positional arguments, then each keyword in the
// order given, then a missing argument.
PyObject* one_argument(const char* callable, const char* name, PyObject* args, PyObject* kwargs) {
    // Either container may be null, which means nothing was passed that way. The result is a
    // borrowed reference that must not outlive args and kwargs unless the caller takes its own.
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (nargs > 1) return too_many_positional(callable, nargs);
    PyObject* slot = nargs == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!take_keyword(callable, name, key, value, slot)) return nullptr;
    }
    if (!slot) return missing_argument(callable, name);
    return slot;
}

// The vectorcall counterpart of one_argument(), with the same order of checks and a borrowed
// result. Keyword values follow the positional ones in args, while kwnames holds just their names:
// with no positional argument and one keyword, the value is args[0].
PyObject* one_argument_fast(const char* callable, const char* name, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
    // The raw count may carry the vectorcall offset flag in its top bit, which must be masked off
    // before the count is compared or used as an index.
    nargs = PyVectorcall_NARGS(nargs);
    if (nargs > 1) return too_many_positional(callable, nargs);
    PyObject* slot = nargs == 1 ? args[0] : nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (!take_keyword(callable, name, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slot))
                return nullptr;
    }
    if (!slot) return missing_argument(callable, name);
    return slot;
}

// Call this with an exception already set; without one it does nothing.
void add_processing_note(const char* name) noexcept {
    const std::string note = std::string("while processing '") + name + "'";
    // The exception is set aside because Python code must not be called while one is pending, and
    // it is put back once the note is added.
    PyObject* exc = take_exception();
    if (!exc) return;
    PyObject* result = PyObject_CallMethod(exc, "add_note", "s", note.c_str());
    if (result)
        Py_DECREF(result);
    else
        PyErr_Clear();  // the original exception matters more than its note
    restore_exception(exc);
}

// Accepts str and its subclasses without converting other types. On failure an exception is set
// and out is left unchanged.
bool arg_to_utf8(PyObject* arg, const char* name, std::string& out) {
    if (!PyUnicode_Check(arg)) {
        if (arg == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
        } else {
            PyRef qualname(PyType_GetQualName(Py_TYPE(arg)));
            if (qualname)
                PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'",
                             qualname.get());
        }
        add_processing_note(name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!data) {
        add_processing_note(name);
        return false;
    }
    // Copies by length, so embedded null characters survive and out does not depend on the
    // lifetime of arg.
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool arg_to_u64(PyObject* arg, const char* name, std::uint64_t& out) {
    // Accepts integers and objects with __index__, so a float such as 2.0 is refused rather than
    // truncated.
    PyRef index(PyNumber_Index(arg));
    if (!index) {
        add_processing_note(name);
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The error value is also the largest valid result, 18446744073709551615, so the pending
    // exception decides which one it is. Negative and larger numbers end here.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        add_processing_note(name);
        return false;
    }
    out = value;
    return true;
}

// Accepts str, bytes and path objects. The out text receives the bytes in the file system
// encoding, and shown a readable form for messages. Pass shown in empty, or its old text can
// survive when the path has no UTF-8 form.
bool arg_to_path(PyObject* arg, std::string& out, std::string& shown) {
    PyRef fspath(PyOS_FSPath(arg));
    if (!fspath) {
        add_processing_note("path");
        return false;
    }
    PyRef bytes;
    if (PyUnicode_Check(fspath.get())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(fspath.get(), &size);
        if (text) shown.assign(text, static_cast<std::size_t>(size));
        PyErr_Clear();  // a text with lone surrogates is still shown, by its bytes below
        bytes = PyRef(PyUnicode_EncodeFSDefault(fspath.get()));
    } else {
        // Takes a second reference, because fspath and bytes each release their own.
        bytes = PyRef(Py_NewRef(fspath.get()));
    }
    if (!bytes) {
        add_processing_note("path");
        return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
    if (shown.empty()) shown = out;
    return true;
}

// Zero stands for an omitted argument or None. An explicit 0 is rejected below, so the caller can
// tell the two apart.
bool arg_to_threads(PyObject* arg, unsigned& out) {
    if (!arg || arg == Py_None) {
        out = 0;
        return true;
    }
    std::uint64_t value = 0;
    if (!arg_to_u64(arg, "threads", value)) return false;
    if (value < 1 || value > kMaxThreads) {
        PyErr_Format(PyExc_ValueError, "threads must be from 1 to %u, not %llu", kMaxThreads,
                     static_cast<unsigned long long>(value));
        return false;
    }
    // The range check above ensures that the narrowing loses nothing.
    out = static_cast<unsigned>(value);
    return true;
}

}  // namespace tarnwick_py
