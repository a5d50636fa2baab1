// Reference ownership for the Python layer. Every entry point called by the interpreter holds the
// interpreter lock, checks each C-API call right after making it and returns NULL / -1 at once;
// owned references live in PyRef so that every early return releases what was built.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tarnwick_py {

// Owns one strong reference (or none) and drops it on scope exit.
class PyRef {
public:
    PyRef() noexcept = default;
    explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
    PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};


// obj.name(*args), every argument a PyObject*. The name is interned, as the interpreter's own
// lookups are: a fresh name string on every call is hashed anew and, in a long loop, makes the
// interpreter's caches grow for a while.
template <class... Args>
PyObject* call_method(PyObject* obj, const char* name, Args*... args) {
    PyRef method(PyUnicode_InternFromString(name));
    if (!method) return nullptr;
    return PyObject_CallMethodObjArgs(obj, method.get(), static_cast<PyObject*>(args)..., nullptr);
}

}  // namespace tarnwick_py
