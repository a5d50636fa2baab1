// Python's logging for the library's log records, and work done without the interpreter lock
// (log_bridge.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <exception>
#include <optional>
#include <string_view>

#include "pyref.hpp"
#include "tarnwick/log.hpp"

namespace tarnwick_py {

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
