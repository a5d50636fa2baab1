// Run._mzpeak_stream: the rows of the mzPeak writer (_tarnwick/mzpeak.py) as an Arrow stream, and
// the folder's module data as the archive holds it (mzpeak/devices.hpp), read once for both.
#include "arrays.hpp"
#include "columnar/stream.hpp"
#include "errors.hpp"
#include "mzpeak/run_stream.hpp"
#include "pyref.hpp"
#include "run_common.hpp"
#include "run_devices.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

constexpr const char* kCaller = "Run._mzpeak_stream()";

// The new strings go straight into dict_put, and its false result ends the function; the PyRef
// then drops the half-built dict. The other dict builders here work the same way.
PyObject* term_dict(const mzml::cv::Term& term) {
    PyRef d(PyDict_New());
    if (!d || !dict_put(d.get(), "accession", str_from(term.accession)) || !dict_put(d.get(), "name", str_from(term.name)))
        return nullptr;
    return d.release();
}

// The extents in `shape` must multiply to values.size(), because the byte length comes from the
// vector alone.
PyObject* floats(const std::vector<double>& values, std::initializer_list<Py_ssize_t> shape) {
    return numpy_array("float64", shape, values.data(), values.size() * sizeof(double), kCaller);
}

// Signed, because a braced list of Py_ssize_t does not accept a size_t variable: that would be a
// narrowing conversion.
Py_ssize_t size(const std::vector<double>& values) { return static_cast<Py_ssize_t>(values.size()); }

// [[name, value], ...]
PyObject* notes_list(const std::vector<mzml::UserParam>& notes) {
    // "N" hands both new references over to the inner list, so nothing is released here. If either
    // string is NULL, Py_BuildValue fails and leaves the exception that is already set.
    return list_of(notes, [](const mzml::UserParam& note) {
        return Py_BuildValue("[NN]", str_from(note.name), str_from(note.value));
    });
}

PyObject* trace_dict(const mzpeak::Trace& t) {
    PyRef d(PyDict_New());
    if (!d || !dict_put(d.get(), "id", str_from(t.id)) ||
        !dict_put(d.get(), "chromatogram_type", term_dict(t.type)) ||
        !dict_put(d.get(), "array", term_dict(t.array)) || !dict_put(d.get(), "array_name", str_from(t.array_name)) ||
        !dict_put(d.get(), "unit", term_dict(t.unit)) || !dict_put(d.get(), "parameters", notes_list(t.notes)) ||
        !dict_put(d.get(), "time_sec", floats(t.time_sec, {size(t.time_sec)})) ||
        !dict_put(d.get(), "values", floats(t.values, {size(t.values)})))
        return nullptr;
    return d.release();
}

// `values` is two-dimensional, with times first and wavelengths second: 3 times and 4 wavelengths
// give the shape (3, 4) and need 12 doubles.
PyObject* spectra_dict(const mzpeak::SpectrumStretch& s) {
    PyRef d(PyDict_New());
    if (!d || !dict_put(d.get(), "device", str_from(s.device)) ||
        !dict_put(d.get(), "first_number", PyLong_FromSize_t(s.first_number)) ||
        !dict_put(d.get(), "instrument_configuration", PyLong_FromLong(s.instrument_configuration)) ||
        !dict_put(d.get(), "unit", term_dict(s.unit)) || !dict_put(d.get(), "parameters", notes_list(s.notes)) ||
        !dict_put(d.get(), "time_sec", floats(s.time_sec, {size(s.time_sec)})) ||
        !dict_put(d.get(), "wavelength_nm", floats(s.wavelength_nm, {size(s.wavelength_nm)})) ||
        !dict_put(d.get(), "values", floats(s.values, {size(s.time_sec), size(s.wavelength_nm)})))
        return nullptr;
    return d.release();
}

}  // namespace

// Returns the tuple (stream capsule, devices dict), or NULL with the exception set. The arguments
// are taken by value because the plan takes them over; `run` is moved into it, so the closed check
// has to come first.
PyObject* make_mzpeak_stream(std::shared_ptr<const tarnwick::Run> run, std::vector<std::size_t> positions,
                             std::optional<tarnwick::CentroidMethod> centroid, bool strip_zero_runs,
                             fenbrook_core::SpectrumFilters filters) {
    if (run->closed()) return closed_run_error();
    mzpeak::SpectrumOptions options;
    options.strip_zero_runs = strip_zero_runs;
    options.filters = std::move(filters);
    // The module files and the checksums are read without the interpreter lock; a damaged module
    // file's warning goes to Python's logging.
    return read_then_convert(
        [&] { return mzpeak::plan_stream(std::move(run), std::move(positions), centroid, options); },
        [](auto& plan) -> PyObject* {
            if (!plan) return runtime_error(plan.error());
            // The devices are converted before the stream is exported, so a failure here leaves
            // the plan's source unmoved, to be released with the plan.
            PyRef devices(PyDict_New());
            if (!devices || !dict_put(devices.get(), "traces", list_of(plan->devices.traces, trace_dict)) ||
                !dict_put(devices.get(), "wavelength_spectra", list_of(plan->devices.spectra, spectra_dict)))
                return nullptr;
            // new_stream_capsule sets this pointer to the stream its capsule holds, and
            // export_stream then fills that stream in. The capsule must therefore exist first, and
            // `stream` must not be used without it.
            ArrowArrayStream* stream = nullptr;
            PyRef capsule(new_stream_capsule(stream));
            if (!capsule) return nullptr;
            columnar::export_stream(std::move(plan->source), std::move(plan->options), stream);
            // PyTuple_Pack takes its own references, so the two PyRefs still release theirs. If it
            // fails, the capsule and the dict go with them.
            return PyTuple_Pack(2, capsule.get(), devices.get());
        });
}

}  // namespace tarnwick_py
