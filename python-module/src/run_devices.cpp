/*
 * Turns a run's signals, wavelength spectra, actuals, sample fields and devices into Python lists
 * and dicts. The run_ functions at the end hand read_then_convert two steps: a reader call on
 * run.reader(), made without the interpreter lock, and a converter that builds the Python values
 * with the lock held. The converters for signals, spectra and actuals move the number vectors out
 * of the C++ result, so a result can be converted just once. A converter returns null at its first
 * failed step, and the partly built container goes with its PyRef.
 */
#include "run_devices.hpp"

#include <string>
#include <tuple>
#include <vector>

#include "arrays.hpp"
#include "log_bridge.hpp"
#include "pyref.hpp"
#include "tarnwick/devices/devices.hpp"
#include "tarnwick/log.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

namespace devices = tarnwick::devices;

// The arrays take the values over: the results are read for Python and dropped after.
PyObject* float_array(std::vector<double>& values, const char* caller) {
    // Read before the move: call arguments are initialised in no fixed order, and a moved-from
    // vector can no longer be relied on for its length.
    const auto n = static_cast<Py_ssize_t>(values.size());
    return owned_float64_array(std::move(values), {n}, caller);
}

PyObject* int_array(std::vector<std::int64_t>& values, const char* caller) {
    return owned_int64_array(std::move(values), caller);
}

PyObject* signal_dict(devices::Signal& s) {
    constexpr const char* caller = "Run.signals()";
    PyRef d(PyDict_New());
    if (!d || !dict_put(d.get(), "device", str_from(s.device)) || !dict_put(d.get(), "name", str_from(s.name)) ||
        !dict_put(d.get(), "unit", str_from(s.unit)) || !dict_put(d.get(), "time_sec", float_array(s.time_sec, caller)) ||
        !dict_put(d.get(), "values", float_array(s.values, caller)))
        return nullptr;
    return d.release();
}

PyObject* spectra_dict(devices::WavelengthSpectra& s) {
    constexpr const char* caller = "Run.wavelength_spectra()";
    // Both lengths give the shape of values, but time_sec and wavelength_nm are moved into their
    // own arrays first, so they are taken up front. With 3 times and 2 wavelengths, values must
    // hold 6 numbers and becomes a 3 x 2 array, one row per time.
    const auto n = static_cast<Py_ssize_t>(s.time_sec.size());
    const auto m = static_cast<Py_ssize_t>(s.wavelength_nm.size());
    PyRef d(PyDict_New());
    if (!d || !dict_put(d.get(), "device", str_from(s.device)) || !dict_put(d.get(), "unit", str_from(s.unit)) ||
        !dict_put(d.get(), "time_sec", float_array(s.time_sec, caller)) ||
        !dict_put(d.get(), "wavelength_nm", float_array(s.wavelength_nm, caller)) ||
        !dict_put(d.get(), "values", owned_float64_array(std::move(s.values), {n, m}, caller)))
        return nullptr;
    return d.release();
}

PyObject* actuals_dict(std::vector<devices::Actual>& actuals) {
    constexpr const char* caller = "Run.actuals()";
    PyRef out(PyDict_New());
    if (!out) return nullptr;
    for (devices::Actual& a : actuals) {
        PyRef d(PyDict_New());
        if (!d || !dict_put(d.get(), "unit", str_from(a.unit)) ||
            !dict_put(d.get(), "time_sec", float_array(a.time_sec, caller)) ||
            !dict_put(d.get(), "values", a.integer ? int_array(a.integers, caller) : float_array(a.values, caller)))
            return nullptr;
        PyRef key(str_from(a.name));
        // PyDict_SetItem takes its own references, so key and d still drop theirs. Of two actuals
        // with the same name, the later replaces the earlier.
        if (!key || PyDict_SetItem(out.get(), key.get(), d.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* optional_int(const std::optional<std::int64_t>& value) {
    // Tests whether a value is present, not whether it is nonzero: a stored 0 becomes the int 0.
    return value ? PyLong_FromLongLong(*value) : none();
}

PyObject* device_dict(const devices::Device& device) {
    PyRef d(PyDict_New());
    if (!d || !dict_put(d.get(), "name", str_from(device.name)) || !dict_put(d.get(), "model", str_from(device.model)) ||
        !dict_put(d.get(), "serial_number", str_from(device.serial_number)) ||
        !dict_put(d.get(), "type", optional_int(device.type)) || !dict_put(d.get(), "ordinal", optional_int(device.ordinal)))
        return nullptr;
    return d.release();
}

}  // namespace

PyObject* text_dict(const devices::SampleFields& fields) {
    PyRef out(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [name, value] : fields) {
        PyRef key(str_from(name));
        // If the key failed, an exception is already set. Skipping the value leaves text null as
        // well, so the one test below catches both failures.
        PyRef text(key ? str_from(value) : nullptr);
        if (!text || PyDict_SetItem(out.get(), key.get(), text.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* run_signals(const tarnwick::Run& run) {
    return read_then_convert([&] { return devices::read_signals(run.reader()); },
                             [](auto& signals) { return list_of(signals, signal_dict); });
}

PyObject* run_wavelength_spectra(const tarnwick::Run& run) {
    return read_then_convert([&] { return devices::read_wavelength_spectra(run.reader()); },
                             [](auto& spectra) { return list_of(spectra, spectra_dict); });
}

PyObject* run_actuals(const tarnwick::Run& run) {
    // Passed without list_of, since the result is one dict keyed by name, not a list of dicts.
    return read_then_convert([&] { return devices::read_actuals(run.reader()); }, actuals_dict);
}

PyObject* run_sample_info(const tarnwick::Run& run) {
    return read_then_convert([&] { return devices::read_sample_info(run.reader()); }, text_dict);
}

PyObject* run_devices(const tarnwick::Run& run) {
    return read_then_convert([&] { return devices::read_devices(run.reader()); },
                             [](const auto& list) { return list_of(list, device_dict); });
}

}  // namespace tarnwick_py
