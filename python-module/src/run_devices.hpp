// What a run's folder records beside the MS scans, as Python values (run_devices.cpp): the
// Run methods signals(), wavelength_spectra(), actuals(), sample_info() and devices(). Each
// reads its files when called, without the interpreter lock, and sends the warnings of a
// missing or damaged file to Python's logging on the calling thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tarnwick/run/run.hpp"

namespace tarnwick_py {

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

}  // namespace tarnwick_py
