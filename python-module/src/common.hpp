// Shared pieces of the Python layer: reference ownership, the per-object access counter,
// argument conversion, error mapping and the hooks between the module's source files.
//
// Every entry point called by the interpreter holds the interpreter lock, checks each C-API call
// right after making it and returns NULL / -1 at once; owned references live in PyRef so that
// every early return releases what was built.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenbrook_core/error.hpp"
#include "fenbrook_core/types.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick_py {

// ---- Reference ownership ---------------------------------------------------------------------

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

// ---- Access discipline -----------------------------------------------------------------------

// Per-object counter: >0 shared accesses in progress, -1 one exclusive access, 0 free. A conflict
// is reported at once instead of blocking, so two threads on one object never wait on each other.
class AccessCounter {
public:
    bool try_shared() noexcept {
        std::intptr_t v = state_.load(std::memory_order_relaxed);
        do {
            if (v < 0) return false;
        } while (!state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
        return true;
    }
    void end_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() noexcept {
        std::intptr_t expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void end_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<std::intptr_t> state_{0};
};

// Scoped shared access; when it cannot be had, ok() is false and RuntimeError
// "Already mutably borrowed" is set.
class SharedAccess {
public:
    explicit SharedAccess(AccessCounter& counter) noexcept;
    ~SharedAccess() {
        if (counter_) counter_->end_shared();
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    bool ok() const noexcept { return counter_ != nullptr; }

private:
    AccessCounter* counter_;
};

// Scoped exclusive access; when it cannot be had, ok() is false and RuntimeError
// "Already borrowed" is set.
class ExclusiveAccess {
public:
    explicit ExclusiveAccess(AccessCounter& counter) noexcept;
    ~ExclusiveAccess() {
        if (counter_) counter_->end_exclusive();
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
    bool ok() const noexcept { return counter_ != nullptr; }

private:
    AccessCounter* counter_;
};

// ---- Argument conversion ---------------------------------------------------------------------

// The single parameter of a callable (RawReader.__new__(), RawReader.read_spectrum(),
// iter_spectra()), by position or keyword. On success returns a borrowed reference to the
// argument; otherwise NULL with the TypeError of the interpreter's argument texts set.
// `callable` is the name shown in messages, e.g. "iter_spectra()".
PyObject* one_argument(const char* callable, const char* name, PyObject* args, PyObject* kwargs);
PyObject* one_argument_fast(const char* callable, const char* name, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames);

// Converts a str argument to its UTF-8 bytes (embedded NULs kept). On failure returns false
// with the exception set and the note "while processing '{name}'" attached.
bool arg_to_utf8(PyObject* arg, const char* name, std::string& out);
// Converts an integer argument through the index protocol to an unsigned 64-bit value; the
// interpreter's TypeError / OverflowError carry the same note.
bool arg_to_u64(PyObject* arg, const char* name, std::uint64_t& out);

// Attaches "while processing '{name}'" to the exception currently set.
void add_processing_note(const char* name) noexcept;

// ---- Errors ----------------------------------------------------------------------------------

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
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        internal_failure(e.what());
    } catch (...) {
        internal_failure("unknown C++ exception");
    }
    return failure;
}

// ---- Small conversions (convert.cpp) ---------------------------------------------------------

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

// ---- Heap types ------------------------------------------------------------------------------

// Instances hold no Python references, so traversal and clearing visit nothing. (The heap type
// itself is kept alive for the process's lifetime by the module, so it never needs collecting.)
int traverse_nothing(PyObject* self, visitproc visit, void* arg);
int clear_nothing(PyObject* self);

// Type creators, each called at most once per process by the module's exec step (which keeps
// the returned new reference for the process's lifetime and reuses it for later module
// objects). An implementation may keep a borrowed copy to create instances.
PyObject* raw_reader_type_create();
PyObject* spectrum_type_create();
PyObject* spectrum_iter_type_create();  // spectrum_iter.cpp

// The module function iter_spectra (spectrum_iter.cpp), bound to the module by the exec step.
extern PyMethodDef iter_spectra_method;

// A new Spectrum object owning the record; NULL with an exception set on failure (the record
// is then dropped).
PyObject* make_spectrum(fenbrook_core::SpectrumRecord&& record);

}  // namespace tarnwick_py
