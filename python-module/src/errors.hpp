// Error mapping: the library's errors and C++ exceptions become Python exceptions here only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <new>
#include <string_view>

#include "fenbrook_core/error.hpp"
#include "tarnwick/error.hpp"

namespace tarnwick_py {

// The exception currently set, taken out of the thread (normalised, its traceback attached), or
// NULL when none is set; and the reverse, which steals the reference.
PyObject* take_exception() noexcept;
void restore_exception(PyObject* exception) noexcept;


// Set RuntimeError with the error's display text; return NULL.
PyObject* core_err(const fenbrook_core::Error& error);
PyObject* raw_err(const tarnwick::Error& error);
PyObject* runtime_error(std::string_view message);

// The exception class for failures the code treats as impossible. It derives directly from
// BaseException so that a broad `except Exception` does not swallow a broken invariant.
// Created once per process by the module's exec step; NULL before.
PyObject* internal_error_type() noexcept;
bool internal_error_type_init();
// Sets the internal-failure exception with the message; returns NULL.
PyObject* internal_failure(std::string_view message) noexcept;

// Runs body() and turns any C++ exception into a Python one: std::bad_alloc into MemoryError,
// anything else into the internal-failure exception. No C++ exception reaches the interpreter.
// The one thing let through is the unwinding of a thread that the interpreter ends (a daemon
// thread taking the lock back during finalisation): swallowing it would abort the process.
// libstdc++ gives it the type abi::__forced_unwind, to rethrow. libc++ enters a catch (...) with it
// and cannot rethrow it from there (std::terminate), so with libc++ there is no catch (...): only
// exceptions derived from std::exception are turned into Python's, which is every one this code
// throws.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) {
    try {
        return body();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        internal_failure(e.what());
#if defined(__GLIBCXX__)
    } catch (...) {
        internal_failure("unknown C++ exception");
#endif
    }
    return failure;
}

}  // namespace tarnwick_py
