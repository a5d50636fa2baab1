// Shared pieces of the Python layer: reference ownership, the per-object access counter,
// argument conversion, error mapping and the hooks between the module's source files.
//
// Every entry point called by the interpreter holds the interpreter lock, checks each C-API call
// right after making it and returns NULL / -1 at once; owned references live in PyRef so that
// every early return releases what was built.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <array>
#include <initializer_list>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenbrook_core/error.hpp"
#include "fenbrook_core/source.hpp"
#include "fenbrook_core/types.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick {
class Reader;
}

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

// The exception currently set, taken out of the thread (normalised, its traceback attached), or
// NULL when none is set; and the reverse, which steals the reference.
PyObject* take_exception() noexcept;
void restore_exception(PyObject* exception) noexcept;

// obj.name(*args), every argument a PyObject*. The name is interned, as the interpreter's own
// lookups are: a fresh name string on every call is hashed anew and, in a long loop, makes the
// interpreter's caches grow for a while.
template <class... Args>
PyObject* call_method(PyObject* obj, const char* name, Args*... args) {
    PyRef method(PyUnicode_InternFromString(name));
    if (!method) return nullptr;
    return PyObject_CallMethodObjArgs(obj, method.get(), static_cast<PyObject*>(args)..., nullptr);
}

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
// The one thing let through is the unwinding of a thread that the interpreter ends (a daemon
// thread taking the lock back during finalisation): swallowing it would abort the process.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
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

// Records are immutable once decoded, so spectra, their arrays and the RawReader share them.
using SharedRecord = std::shared_ptr<const fenbrook_core::SpectrumRecord>;

// A new Spectrum object sharing the record; NULL with an exception set on failure (the
// reference is then dropped).
PyObject* make_spectrum(SharedRecord record);

// ---- What a RawReader and a Run both answer (reader_values.cpp) ------------------------------

PyObject* run_info_dict(const tarnwick::Reader& reader);
PyObject* device_info_value(const tarnwick::Reader& reader);  // a dict, or None
// Every chromatogram of the sequence as a list of dicts; the first error raises RuntimeError.
PyObject* chromatogram_list(fenbrook_core::ChromatogramSequence& sequence);

// ---- The lazy run (run.cpp, spectrum_stream.cpp) ---------------------------------------------

PyObject* run_type_create();
PyObject* spectrum_stream_type_create();
PyObject* arrow_spectra_type_create();  // arrow.cpp
// tarnwick.open, bound to the module by the exec step.
extern PyMethodDef open_method;

// ---- The Python helpers in _tarnwick (helpers.cpp) -------------------------------------------

extern PyMethodDef to_parquet_method;
extern PyMethodDef convert_many_method;

// ---- NumPy arrays over a record's peaks (arrays.cpp) -----------------------------------------

enum class PeakAxis { Mz, Intensity };

// The internal read-only buffer exporter behind the arrays; created by the exec step like the
// classes, but never a module attribute.
PyObject* peak_buffer_type_create();

// A read-only NumPy array viewing the record's m/z (float64) or intensity (float32) values and
// keeping the record alive. NumPy is imported here, at first use; when it cannot be, ImportError
// naming numpy is raised. `property` names the caller in that message.
PyObject* peak_array(const SharedRecord& record, PeakAxis axis, const char* property);

// numpy.<name>, importing NumPy at first use; a failed import raises ImportError naming numpy and
// `caller`.
PyObject* numpy_attribute(const char* name, const char* caller);
// A new writable NumPy array of the dtype and shape with its bytes copied from `data` (which must
// hold exactly as many bytes as the array).
PyObject* numpy_array(const char* dtype, std::initializer_list<Py_ssize_t> shape, const void* data,
                      std::size_t bytes, const char* caller);

// ---- Python's logging (log_bridge.cpp) -------------------------------------------------------

// True once the interpreter has begun to finalise; callable without an attached thread state.
bool interpreter_finalizing() noexcept;

// A thread that must not take the interpreter back (it is being finalised by another thread)
// stays here until the process ends. Taking it back would end the thread by unwinding it through
// this module's frames, which still hold references and locks.
[[noreturn]] void park_forever();

// Runs `work` with the interpreter lock released, then takes it back; an exception `work` threw
// is thrown again once the lock is held (never across its re-acquisition). Call it attached, with
// no Python object touched by `work`.
template <class Work>
void detached(Work&& work) {
    std::exception_ptr error;
    // Attached now, so finalisation, if it has begun, is this very thread's own.
    const bool finalizing_before = interpreter_finalizing();
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    if (!finalizing_before && interpreter_finalizing()) park_forever();
    Py_END_ALLOW_THREADS
    if (error) std::rethrow_exception(error);
}

// Hands the reader's log records to Python's logging for one module operation on the calling
// (attached) thread: the loggers "tarnwick.reader" and "tarnwick.raw.metadata", children of
// "tarnwick", levels error -> ERROR, warn -> WARNING, info -> INFO, debug and trace -> DEBUG.
//
// Construction reads which levels those loggers would emit (logging.disable included) and sets
// the facade's threshold and ceilings from them, so a record Python would drop is never even
// formatted; from then until destruction the records this thread writes are emitted at once.
// Until something imports logging, its defaults hold (WARNING and above) and logging is imported
// only when a record is to be emitted, so a quiet operation never imports it.
// When a logging call raises, later records are dropped and finish() raises that exception in
// place of the operation's result. Nothing is emitted once the interpreter is finalising.
class LogBridge {
public:
    LogBridge();  // ok() false with the exception set when the loggers cannot be read
    ~LogBridge();
    LogBridge(const LogBridge&) = delete;
    LogBridge& operator=(const LogBridge&) = delete;

    bool ok() const noexcept { return ok_; }
    // A record logged elsewhere (the producer thread) and handed over to this thread.
    void emit(tarnwick::log::Level level, std::string_view target, std::string_view message);
    bool failed() const noexcept { return static_cast<bool>(error_); }
    // `result` unless a logging call raised; then that exception, with `result` released and any
    // other exception set cleared.
    PyObject* finish(PyObject* result);

private:
    // The logger of a target of the library (logging imported and the logger fetched on first
    // use if need be); NULL otherwise, with an exception set only if getLogger raised.
    PyObject* logger_for(std::string_view target);

    std::array<PyRef, tarnwick::log::kTargets.size()> loggers_;  // as in kTargets
    PyRef error_;
    bool ok_ = false;
    std::optional<tarnwick::log::ThreadSink> sink_;
};

}  // namespace tarnwick_py
