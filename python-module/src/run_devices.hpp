// What a run's folder records beside the MS scans, as Python values (run_devices.cpp): the
// Run methods signals(), wavelength_spectra(), actuals(), sample_info() and devices(), and
// acquisition_info() (run_acquisition.cpp). Each
// reads its files when called, without the interpreter lock, and sends the warnings of a
// missing or damaged file to Python's logging on the calling thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "log_bridge.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/run/run.hpp"

namespace tarnwick_py {

// Runs `read` without the interpreter lock, its log records kept on this thread and emitted to
// Python's logging once the lock is back, in order; then converts its result with the lock held.
template <class Read, class Convert>
inline PyObject* read_then_convert(Read read, Convert convert) {
    LogBridge bridge;
    if (!bridge.ok()) return nullptr;
    std::vector<std::tuple<tarnwick::log::Level, std::string, std::string>> records;
    std::optional<decltype(read())> result;
    detached([&] {
        tarnwick::log::ThreadSink sink([&](const tarnwick::log::Record& r) {
            records.emplace_back(r.level, std::string(r.target), std::string(r.message));
        });
        result.emplace(read());
    });
    for (const auto& [level, target, message] : records) bridge.emit(level, target, message);
    return bridge.finish(convert(*result));
}


// [{"device", "name", "unit", "time_sec", "values"}, ...]
PyObject* run_signals(const tarnwick::Run& run);
// [{"device", "unit", "time_sec", "wavelength_nm", "values"}, ...]; values n x m
PyObject* run_wavelength_spectra(const tarnwick::Run& run);
// {name: {"unit", "time_sec", "values"}}; values int64 for integer actuals, else float64
PyObject* run_actuals(const tarnwick::Run& run);
// {name: value}
PyObject* run_sample_info(const tarnwick::Run& run);
// [{"name", "model", "serial_number", "type", "ordinal"}, ...]
PyObject* run_devices(const tarnwick::Run& run);
// {name: text} in the order given (sample_info.xml's fields, a worklist's rows, ...)
PyObject* text_dict(const std::vector<std::pair<std::string, std::string>>& fields);
// {"acquired_time", "status", "status_code", ..., "contents", "worklist"}
PyObject* run_acquisition_info(const tarnwick::Run& run);

}  // namespace tarnwick_py
