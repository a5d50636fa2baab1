// The reader's log records in Python's logging. The bridge lives only for the length of a module
// operation on an attached thread, so Python is called only where the interpreter called us:
// records written on any other thread without a sink of its own are dropped by the facade, and
// the streaming producer hands its records to the consumer instead (stream.hpp).
#include <unistd.h>

#include <string>

#include "errors.hpp"
#include "log_bridge.hpp"
#include "pyref.hpp"
#include "values.hpp"

namespace tarnwick_py {

namespace log = tarnwick::log;
using log::Level;

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void park_forever() {
    for (;;) pause();
}

namespace {

// Python's numeric levels; trace has no level of its own there.
int python_level(Level level) {
    switch (level) {
        case Level::Error: return 40;
        case Level::Warn: return 30;
        case Level::Info: return 20;
        case Level::Debug:
        case Level::Trace: return 10;
        case Level::Off: break;
    }
    return 0;
}

// "tarnwick::raw::metadata" -> "tarnwick.raw.metadata"
std::string logger_name(std::string_view target) {
    std::string name;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target.compare(i, 2, "::") == 0) {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

PyObject* get_logger(PyObject* logging, std::string_view target) {
    PyRef name(PyUnicode_InternFromString(logger_name(target).c_str()));
    return name ? call_method(logging, "getLogger", name.get()) : nullptr;
}

// 1 if the logger would emit a record of this Python level, 0 if not, -1 on an exception.
int emits(PyObject* logger, int level) {
    PyRef number(PyLong_FromLong(level));
    PyRef result(number ? call_method(logger, "isEnabledFor", number.get()) : nullptr);
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// The most detailed facade level whose records the logger emits (Off for none), found with two
// or three questions; false with the exception set on failure.
bool emitted_level(PyObject* logger, Level& out) {
    const int info = emits(logger, 20);
    if (info < 0) return false;
    if (info) {
        const int debug = emits(logger, 10);
        if (debug < 0) return false;
        out = debug ? Level::Trace : Level::Info;
        return true;
    }
    const int warn = emits(logger, 30);
    if (warn < 0) return false;
    if (warn) {
        out = Level::Warn;
        return true;
    }
    const int error = emits(logger, 40);
    if (error < 0) return false;
    out = error ? Level::Error : Level::Off;
    return true;
}

// The logging module if it has been imported; NULL without an exception if not (or if its
// import is blocked).
PyObject* imported_logging() {
    PyRef name(PyUnicode_InternFromString("logging"));
    PyRef module(name ? PyImport_GetModule(name.get()) : nullptr);
    return module.get() == Py_None ? nullptr : module.release();
}

}  // namespace

LogBridge::LogBridge() {
    if (interpreter_finalizing()) {
        // Nothing may reach Python now: nothing is formatted either.
        log::set_max_level(Level::Off);
        ok_ = true;
        return;
    }
    PyRef logging(imported_logging());
    if (!logging && PyErr_Occurred()) return;
    Level most = Level::Off;
    for (std::size_t i = 0; i < log::kTargets.size(); ++i) {
        // Until logging is imported nothing can have configured it: its defaults apply (every
        // logger emits WARNING and above), and it is imported only when a record is to be sent.
        Level level = Level::Warn;
        if (logging) {
            loggers_[i] = PyRef(get_logger(logging.get(), log::kTargets[i]));
            if (!loggers_[i] || !emitted_level(loggers_[i].get(), level)) return;
        }
        log::set_target_max_level(log::kTargets[i], level);
        if (level > most) most = level;
    }
    log::set_max_level(most);
    sink_.emplace([this](const log::Record& r) { emit(r.level, r.target, r.message); });
    ok_ = true;
}

LogBridge::~LogBridge() = default;

PyObject* LogBridge::logger_for(std::string_view target) {
    for (std::size_t i = 0; i < log::kTargets.size(); ++i) {
        if (log::kTargets[i] != target) continue;
        if (!loggers_[i]) {
            PyRef logging(PyImport_ImportModule("logging"));
            if (!logging) {
                PyErr_Clear();  // no logging to be had: the record has nowhere to go
                return nullptr;
            }
            loggers_[i] = PyRef(get_logger(logging.get(), target));
        }
        return loggers_[i].get();
    }
    return nullptr;  // not a target of the library: nothing is sent
}

void LogBridge::emit(Level level, std::string_view target, std::string_view message) {
    if (error_ || interpreter_finalizing()) return;
    PyObject* logger = logger_for(target);
    // Plain pointers across the call into logging: on a daemon thread that the interpreter ends
    // during finalisation the call never returns, and no cleanup then frees anything without the
    // interpreter lock.
    PyObject* number = logger ? PyLong_FromLong(python_level(level)) : nullptr;
    PyObject* text = number ? str_from(message) : nullptr;
    PyObject* result = text ? call_method(logger, "log", number, text) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(number);
    if (result)
        Py_DECREF(result);
    else
        error_ = PyRef(take_exception());
}

PyObject* LogBridge::finish(PyObject* result) {
    if (!error_) return result;
    Py_XDECREF(result);
    PyErr_Clear();
    restore_exception(error_.release());
    return nullptr;
}

}  // namespace tarnwick_py
