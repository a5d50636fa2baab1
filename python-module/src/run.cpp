// tarnwick.open(path) and the Run class: a folder opened for random access and parallel passes.
//
// Every spectrum is assembled without the interpreter lock (by the calling thread for run[i], by
// the run's workers for a pass) and reported with it held, so the reader's log records reach
// Python's logging on the calling thread, in scan order, exactly as a RawReader gives them. The
// C++ run is shared with the run's streams, which keep it alive; close() closes its data files,
// after which every use raises ValueError.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "arguments.hpp"
#include "arrays.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "fenbrook_core/array_pool.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "filters.hpp"
#include "log_bridge.hpp"
#include "pyref.hpp"
#include "reader_values.hpp"
#include "run_common.hpp"
#include "run_devices.hpp"
#include "spectrum.hpp"
#include "tarnwick/run/run.hpp"
#include "tarnwick/text.hpp"
#include "values.hpp"

namespace tarnwick_py {

PyObject* closed_run_error() {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed run");
    return nullptr;
}

namespace {

// Takes the next item of a pass over the run out of the pass, not yet reported, waiting without
// the interpreter lock when it is not ready; false once the run is closed. Checked between the
// wait and the report, so that a read that failed because of the close is never reported (nor
// logged) as a decode failure.
bool await_next(const tarnwick::Run& run, fenbrook_core::ParallelSpectra& spectra) {
    if (spectra.ready())
        spectra.wait();
    else
        detached([&] { spectra.wait(); });
    return !run.closed();
}

}  // namespace

PyObject* next_run_spectrum(const tarnwick::Run& run, fenbrook_core::ParallelSpectra& spectra) {
    if (!await_next(run, spectra)) return closed_run_error();
    if (spectra.next_failed()) {
        // Only a failure's report logs: Python's logging configuration is read for it alone.
        LogBridge bridge;
        if (!bridge.ok()) return nullptr;
        auto item = spectra.next();
        return bridge.finish(core_err(item->error()));
    }
    auto item = spectra.next();
    if (!item) return nullptr;
    if (!*item) return core_err(item->error());
    // The arrays go back to the run's pool once Python drops the spectrum and every array over them.
    return make_spectrum(fenbrook_core::share_record(std::move(**item), run.arrays()));
}

bool refresh_run(tarnwick::Run& run, std::optional<tarnwick::Run::Refreshed>& out) {
    LogBridge bridge;  // the new scans' problems, and an ended acquisition's leftovers
    if (!bridge.ok()) return false;
    auto staged = run.stage_refresh();
    if (!staged) {
        bridge.finish(raw_err(staged.error()));
        return false;
    }
    detached([&] { out.emplace(run.take_refresh(std::move(*staged))); });
    PyObject* done = bridge.finish(Py_NewRef(Py_None));
    if (!done) return false;
    Py_DECREF(done);
    return true;
}

namespace {

using fenbrook_core::ParallelSpectra;
using tarnwick::Run;

struct RunObject {
    PyObject_HEAD
    std::shared_ptr<Run> run;  // never null; shared with the run's streams
    std::string path;          // the path as given, for repr
};

PyTypeObject* g_run_type = nullptr;  // borrowed; the module's exec step owns the type

RunObject* as_run(PyObject* self) { return reinterpret_cast<RunObject*>(self); }

// The run, or NULL with ValueError once it is closed.
Run* open_run(PyObject* self) {
    Run* run = as_run(self)->run.get();
    if (run->closed()) {
        closed_run_error();
        return nullptr;
    }
    return run;
}

// A position of the run from a Python index (negative counts from the end).
bool to_position(PyObject* key, std::size_t size, std::size_t& out) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return false;
    if (i < 0) i += static_cast<Py_ssize_t>(size);
    if (i < 0 || static_cast<std::size_t>(i) >= size) {
        PyErr_SetString(PyExc_IndexError, "run index out of range");
        return false;
    }
    out = static_cast<std::size_t>(i);
    return true;
}

// The keywords every pass takes: ms_level (None: any), rt ((start, end) in seconds, either None
// for no bound; closed) and indices (positions, negative from the end).
bool parse_selection(PyObject* ms_level, PyObject* rt, PyObject* indices, std::size_t size,
                     tarnwick::Selection& out) {
    if (ms_level && ms_level != Py_None) {
        std::uint32_t level = 0;
        if (!arg_to_ms_level(ms_level, level)) return false;
        out.ms_level = level;
    }
    if (rt && rt != Py_None) {
        fenbrook_core::TimeRange range;
        if (!parse_rt_pair(rt, range)) return false;
        out.retention_time_sec = std::pair{range.start, range.end};
    }
    if (indices && indices != Py_None) {
        PyRef iterator(PyObject_GetIter(indices));
        if (!iterator) {
            add_processing_note("indices");
            return false;
        }
        std::vector<std::size_t> positions;
        while (PyRef item{PyIter_Next(iterator.get())}) {
            std::size_t position = 0;
            if (!to_position(item.get(), size, position)) {
                add_processing_note("indices");
                return false;
            }
            positions.push_back(position);
        }
        if (PyErr_Occurred()) return false;
        out.positions = std::move(positions);
    }
    return true;
}

// The positions of the selection that the filters select too, from the scan index.
std::vector<std::size_t> select_filtered(const Run& run, const tarnwick::Selection& selection,
                                         const fenbrook_core::SpectrumFilters& filters) {
    const Run::Lease lease = run.lease();  // the filters read the scans that run.select chose
    std::vector<std::size_t> positions = run.select(selection);
    if (filters.selects())
        std::erase_if(positions, [&](std::size_t i) { return !filters.admits(*run.pass().key(i)); });
    return positions;
}

// None (the spectra as stored) or the centroid method named "vendor", "picked" or "auto".
bool parse_centroid(PyObject* arg, std::optional<tarnwick::CentroidMethod>& out) {
    out.reset();
    if (!arg || arg == Py_None) return true;
    for (const auto method : {tarnwick::CentroidMethod::Vendor, tarnwick::CentroidMethod::Picked,
                              tarnwick::CentroidMethod::Auto}) {
        const std::string name(fenbrook_core::to_text(method));
        if (PyUnicode_Check(arg) && PyUnicode_CompareWithASCIIString(arg, name.c_str()) == 0) {
            out = method;
            return true;
        }
    }
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "centroid must be None, 'vendor', 'picked' or 'auto', not %R", arg);
    return false;
}

// A finite number of seconds, not negative.
bool seconds_arg(PyObject* arg, const char* name, double& out) {
    out = PyFloat_AsDouble(arg);
    if (out == -1.0 && PyErr_Occurred()) {
        add_processing_note(name);
        return false;
    }
    if (!std::isfinite(out) || out < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite number of seconds, not negative", name);
        return false;
    }
    return true;
}

// Vendor centroids need a centroid block in every scan of the pass: RuntimeError for the first
// scan without one, before any spectrum is read, with the text its failure would have.
bool check_vendor_centroids(const Run& run, const std::optional<tarnwick::CentroidMethod>& method,
                            std::optional<std::span<const std::size_t>> positions) {
    if (method != tarnwick::CentroidMethod::Vendor) return true;
    const Run::Lease lease = run.lease();
    auto checked = positions ? tarnwick::check_centroid_blocks(run.reader(), *positions)
                             : tarnwick::check_centroid_blocks(run.reader());
    if (checked) return true;
    core_err(tarnwick::to_core_error(std::move(checked.error())));
    return false;
}

// The spectra that Run.arrow and the mzPeak writer take: their filters, the indices asked for and
// the centroid method, checked (vendor centroids in every scan selected); false with the exception
// set.
struct ChosenSpectra {
    fenbrook_core::SpectrumFilters filters;
    std::optional<tarnwick::CentroidMethod> method;
    std::vector<std::size_t> positions;
};
bool choose_spectra(const Run& run, PyObject* ms_level, PyObject* rt, PyObject* polarity, PyObject* zero_samples,
                    PyObject* indices, PyObject* centroid, ChosenSpectra& out) {
    tarnwick::Selection selection;
    if (!parse_filters(ms_level, rt, polarity, zero_samples, out.filters) ||
        !parse_selection(Py_None, Py_None, indices, run.size(), selection) || !parse_centroid(centroid, out.method))
        return false;
    out.positions = select_filtered(run, selection, out.filters);
    return check_vendor_centroids(run, out.method, out.positions);
}

// ---- The run's values ------------------------------------------------------------------------

// Fixed-width text arrays of NumPy ('<U8'): UCS-4 code units, padded with zeros.
constexpr std::size_t kTextWidth = 8;

void put_text(std::vector<std::uint32_t>& units, std::size_t row, std::string_view text) {
    for (std::size_t i = 0; i < text.size() && i < kTextWidth; ++i)
        units[row * kTextWidth + i] = static_cast<unsigned char>(text[i]);
}

template <class T>
bool put_column(PyObject* dict, const char* key, const char* dtype, const std::vector<T>& values) {
    return dict_put(dict, key,
                    numpy_array(dtype, {static_cast<Py_ssize_t>(values.size())}, values.data(),
                                values.size() * sizeof(T), "Run.scan_table()"));
}

template <class T, class Text>
bool put_text_column(PyObject* dict, const char* key, const std::vector<T>& values, Text text_of) {
    std::vector<std::uint32_t> units(values.size() * kTextWidth, 0);
    for (std::size_t i = 0; i < values.size(); ++i) put_text(units, i, text_of(values[i]));
    return dict_put(dict, key,
                    numpy_array("<U8", {static_cast<Py_ssize_t>(values.size())}, units.data(),
                                units.size() * sizeof(std::uint32_t), "Run.scan_table()"));
}

PyObject* scan_table_dict(const tarnwick::ScanTable& t) {
    using Polarity = tarnwick::ScanTable::Polarity;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    const auto polarity_text = [](Polarity p) -> std::string_view {
        return p == Polarity::Positive ? "positive" : p == Polarity::Negative ? "negative" : "";
    };
    const auto mode_text = [](fenbrook_core::ScanMode m) { return fenbrook_core::to_text(m); };
    if (!put_column(d, "index", "int64", t.index) || !put_column(d, "scan_number", "uint32", t.scan_number) ||
        !put_column(d, "retention_time_sec", "float64", t.retention_time_sec) ||
        !put_column(d, "ms_level", "uint32", t.ms_level) || !put_text_column(d, "polarity", t.polarity, polarity_text) ||
        !put_text_column(d, "scan_mode", t.scan_mode, mode_text) ||
        !put_column(d, "reported_total_ion_current", "float64", t.reported_total_ion_current) ||
        !put_column(d, "reported_base_peak_mz", "float64", t.reported_base_peak_mz) ||
        !put_column(d, "reported_base_peak_intensity", "float64", t.reported_base_peak_intensity) ||
        !put_column(d, "precursor_mz", "float64", t.precursor_mz) ||
        !put_column(d, "point_count", "uint64", t.point_count))
        return nullptr;
    return dict.release();
}

// A sequence over a pass whose waits release the interpreter lock; it ends early, noting it, when
// the run is closed under it.
class DetachedSpectra final : public fenbrook_core::SpectrumSequence {
public:
    DetachedSpectra(const Run& run, ParallelSpectra& spectra) : run_(run), spectra_(spectra) {}
    std::optional<Item> next() override {
        closed_ = !await_next(run_, spectra_);
        if (closed_) return std::nullopt;
        return spectra_.next();
    }
    std::size_t remaining() const noexcept override { return closed_ ? 0 : spectra_.remaining(); }
    bool closed() const noexcept { return closed_; }

private:
    const Run& run_;
    ParallelSpectra& spectra_;
    bool closed_ = false;
};

// ---- Construction ----------------------------------------------------------------------------

PyObject* open_run_object(std::string path, std::string shown, unsigned threads) {
    auto opened = Run::open(std::filesystem::path(path), threads);
    if (!opened) return raw_err(opened.error());
    return wrap_run(std::move(*opened), std::move(shown));
}

PyObject* open_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "threads", nullptr};
    PyObject* path_arg = nullptr;
    PyObject* threads_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:open", const_cast<char**>(keywords), &path_arg,
                                     &threads_arg))
        return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string path, shown;
        unsigned threads = 0;
        if (!arg_to_path(path_arg, path, shown) || !arg_to_threads(threads_arg, threads)) return nullptr;
        return open_run_at(std::move(path), std::move(shown), threads);
    });
}

void run_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    RunObject* r = as_run(self);
    r->run.~shared_ptr();
    r->path.~basic_string();
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- Slots -----------------------------------------------------------------------------------

PyObject* run_repr(PyObject* self) {
    RunObject* r = as_run(self);
    return guarded<PyObject*>(nullptr, [&] {
        if (r->run->closed()) return str_from(tarnwick::cat("<tarnwick.Run '", r->path, "' (closed)>"));
        return str_from(tarnwick::cat("<tarnwick.Run '", r->path, "': ", r->run->size(), " scans, ",
                                      r->run->threads(), r->run->threads() == 1 ? " thread>" : " threads>"));
    });
}

Py_ssize_t run_length(PyObject* self) {
    Run* run = open_run(self);
    return run ? static_cast<Py_ssize_t>(run->size()) : -1;
}

// One spectrum, assembled without the interpreter lock and reported with it.
PyObject* spectrum_at(const Run& run, std::size_t position,
                      std::optional<tarnwick::CentroidMethod> centroids = std::nullopt) {
    const fenbrook_core::SpectrumPass& pass = run.pass(centroids);
    std::optional<fenbrook_core::SpectrumPass::Item> assembled;
    detached([&] {
        const Run::Lease lease = run.lease();
        assembled.emplace(pass.assemble(position));
    });
    if (run.closed()) return closed_run_error();
    if (*assembled)
        return make_spectrum(fenbrook_core::share_record(std::move(**assembled), run.arrays()));
    // Only a failure's report logs: Python's logging configuration is read for it alone.
    LogBridge bridge;
    if (!bridge.ok()) return nullptr;
    auto item = pass.report(std::move(*assembled));
    return bridge.finish(core_err(item.error()));
}

// The spectra at `positions`, in that order, decoded on the run's threads, as a list.
PyObject* spectra_list(const Run& run, std::vector<std::size_t> positions) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(positions.size())));
    if (!list) return nullptr;
    const Run::Lease lease = run.lease();
    ParallelSpectra spectra(run.pass(), std::move(positions), run.threads());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* spectrum = next_run_spectrum(run, spectra);
        if (!spectrum) return PyErr_Occurred() ? nullptr : internal_failure("pass ended early");
        PyList_SET_ITEM(list.get(), i, spectrum);
    }
    return list.release();
}

PyObject* run_subscript(PyObject* self, PyObject* key) {
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (PySlice_Check(key)) {
            Py_ssize_t start = 0, stop = 0, step = 0;
            if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
            const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(run->size()), &start, &stop, step);
            std::vector<std::size_t> positions(static_cast<std::size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) positions[static_cast<std::size_t>(i)] = static_cast<std::size_t>(start + i * step);
            return spectra_list(*run, std::move(positions));
        }
        if (!PyIndex_Check(key)) {
            PyErr_Format(PyExc_TypeError, "run indices must be integers or slices, not %.200s", Py_TYPE(key)->tp_name);
            return nullptr;
        }
        std::size_t position = 0;
        if (!to_position(key, run->size(), position)) return nullptr;
        return spectrum_at(*run, position);
    });
}

PyObject* run_iter(PyObject* self) {
    RunObject* r = as_run(self);
    if (!open_run(self)) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return make_spectrum_stream(r->run, std::nullopt); });
}

// ---- Methods ---------------------------------------------------------------------------------

PyObject* run_spectra(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"ms_level", "rt", "indices", "centroid", nullptr};
    PyObject *ms_level = Py_None, *rt = Py_None, *indices = Py_None, *centroid = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:spectra", const_cast<char**>(keywords), &ms_level, &rt,
                                     &indices, &centroid))
        return nullptr;
    RunObject* r = as_run(self);
    if (!open_run(self)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        tarnwick::Selection selection;
        std::optional<tarnwick::CentroidMethod> method;
        if (!parse_selection(ms_level, rt, indices, r->run->size(), selection) || !parse_centroid(centroid, method))
            return nullptr;
        std::optional<std::vector<std::size_t>> positions;
        if (selection.ms_level || selection.retention_time_sec || selection.positions)
            positions = r->run->select(selection);
        if (!check_vendor_centroids(*r->run, method,
                                    positions ? std::optional<std::span<const std::size_t>>(*positions) : std::nullopt))
            return nullptr;
        return make_spectrum_stream(r->run, std::move(positions), method);
    });
}

PyObject* run_spectrum(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", "centroid", nullptr};  // the index by position only
    PyObject *index = nullptr, *centroid = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:spectrum", const_cast<char**>(keywords), &index, &centroid))
        return nullptr;
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!PyIndex_Check(index)) {
            PyErr_Format(PyExc_TypeError, "run indices must be integers, not %.200s", Py_TYPE(index)->tp_name);
            return nullptr;
        }
        std::size_t position = 0;
        std::optional<tarnwick::CentroidMethod> method;
        if (!to_position(index, run->size(), position) || !parse_centroid(centroid, method)) return nullptr;
        if (!check_vendor_centroids(*run, method, std::span<const std::size_t>(&position, 1))) return nullptr;
        return spectrum_at(*run, position, method);
    });
}

// "spectra" or "points"
bool parse_layout(PyObject* arg, columnar::Layout& out) {
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "layout must be 'spectra' or 'points', not %.200s", Py_TYPE(arg)->tp_name);
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(arg, "spectra") == 0) {
        out = columnar::Layout::Spectra;
    } else if (PyUnicode_CompareWithASCIIString(arg, "points") == 0) {
        out = columnar::Layout::Points;
    } else {
        PyErr_Format(PyExc_ValueError, "layout must be 'spectra' or 'points', not %R", arg);
        return false;
    }
    return true;
}

PyObject* run_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"ms_level", "rt", "indices", "layout", "centroid", "polarity", "zero_samples",
                                     nullptr};
    PyObject *ms_level = Py_None, *rt = Py_None, *indices = Py_None, *layout_arg = nullptr, *centroid = Py_None;
    PyObject *polarity = Py_None, *zero_samples = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOO:arrow", const_cast<char**>(keywords), &ms_level, &rt,
                                     &indices, &layout_arg, &centroid, &polarity, &zero_samples))
        return nullptr;
    RunObject* r = as_run(self);
    if (!open_run(self)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        columnar::Layout layout = columnar::Layout::Spectra;
        if (layout_arg && !parse_layout(layout_arg, layout)) return nullptr;
        ChosenSpectra chosen;
        if (!choose_spectra(*r->run, ms_level, rt, polarity, zero_samples, indices, centroid, chosen)) return nullptr;
        return make_arrow_spectra(r->run, std::move(chosen.positions), layout, chosen.method, chosen.filters);
    });
}

// The spectra of the mzPeak writer (_tarnwick/mzpeak.py): every scan, or the selected ones, as the
// archive's rows, with the folder's module data; private (the writer checks strip_zero_runs).
PyObject* run_mzpeak_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"indices", "centroid", "strip_zero_runs", "ms_level", "rt", "polarity",
                                     "zero_samples", nullptr};
    PyObject *indices = Py_None, *centroid = Py_None, *ms_level = Py_None, *rt = Py_None, *polarity = Py_None,
             *zero_samples = Py_None;
    int strip = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOpOOOO:_mzpeak_stream", const_cast<char**>(keywords), &indices,
                                     &centroid, &strip, &ms_level, &rt, &polarity, &zero_samples))
        return nullptr;
    RunObject* r = as_run(self);
    if (!open_run(self)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ChosenSpectra chosen;
        if (!choose_spectra(*r->run, ms_level, rt, polarity, zero_samples, indices, centroid, chosen)) return nullptr;
        return make_mzpeak_stream(r->run, std::move(chosen.positions), chosen.method, strip != 0,
                                  std::move(chosen.filters));
    });
}

PyObject* run_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"requested_schema", nullptr};
    PyObject* requested = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(keywords),
                                     &requested))
        return nullptr;
    if (!open_run(self)) return nullptr;
    return run_arrow_stream(as_run(self)->run, requested);
}

PyObject* run_scan_table(PyObject* self, PyObject*) {
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return scan_table_dict(run->scan_table()); });
}

// The targets as float64 values; `scalar` tells a single number from an array of one.
bool parse_targets(PyObject* mz, std::vector<double>& out, bool& scalar) {
    PyRef asarray(numpy_attribute("asarray", "Run.xic()"));
    if (!asarray) return false;
    PyRef dtype(PyUnicode_FromString("float64"));
    PyRef array(dtype ? PyObject_CallFunctionObjArgs(asarray.get(), mz, dtype.get(), nullptr) : nullptr);
    if (!array) {
        add_processing_note("mz");
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    const bool usable = view.ndim <= 1 && view.itemsize == sizeof(double);
    if (usable) {
        out.resize(static_cast<std::size_t>(view.len) / sizeof(double));
        if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(double));
        scalar = view.ndim == 0;
    }
    PyBuffer_Release(&view);
    if (!usable) {
        PyErr_SetString(PyExc_ValueError, "mz must be a number or a one-dimensional array of numbers");
        return false;
    }
    return true;
}

PyObject* run_xic(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mz", "ppm", "tolerance", "rt", "ms_level", nullptr};
    PyObject *mz = nullptr, *ppm = Py_None, *tolerance = Py_None, *rt = Py_None;
    PyObject* ms_level = nullptr;  // 1 unless given; None means every level
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:xic", const_cast<char**>(keywords), &mz, &ppm,
                                     &tolerance, &rt, &ms_level))
        return nullptr;
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if ((ppm == Py_None) == (tolerance == Py_None)) {
            PyErr_SetString(PyExc_TypeError, "xic() takes exactly one of ppm and tolerance");
            return nullptr;
        }
        const bool is_ppm = ppm != Py_None;
        const double width = PyFloat_AsDouble(is_ppm ? ppm : tolerance);
        if (width == -1.0 && PyErr_Occurred()) {
            add_processing_note(is_ppm ? "ppm" : "tolerance");
            return nullptr;
        }
        std::vector<double> targets;
        bool scalar = false;
        if (!parse_targets(mz, targets, scalar)) return nullptr;
        auto windows = tarnwick::xic::around_targets(targets, width, is_ppm);
        if (!windows) {
            PyErr_SetString(PyExc_ValueError, windows.error().c_str());
            return nullptr;
        }
        tarnwick::Selection selection;
        PyRef level_one;
        if (!ms_level) {
            level_one = PyRef(PyLong_FromLong(1));
            if (!level_one) return nullptr;
            ms_level = level_one.get();
        }
        if (!parse_selection(ms_level, rt, nullptr, run->size(), selection)) return nullptr;
        const std::vector<std::size_t> positions = run->select(selection);

        LogBridge bridge;
        if (!bridge.ok()) return nullptr;
        std::optional<std::expected<tarnwick::Xic, fenbrook_core::Error>> result;
        detached([&] { result.emplace(run->xic(*windows, positions)); });
        if (run->closed()) return closed_run_error();
        if (!*result) {
            auto reported = run->pass().report(fenbrook_core::SpectrumPass::Item(std::unexpect, std::move(result->error())));
            return bridge.finish(core_err(reported.error()));
        }
        const tarnwick::Xic& xic = **result;
        const auto n = static_cast<Py_ssize_t>(xic.times.size());
        PyRef times(numpy_array("float64", {n}, xic.times.data(), xic.times.size() * sizeof(double), "Run.xic()"));
        if (!times) return nullptr;
        const std::size_t bytes = xic.sums.size() * sizeof(double);
        PyRef sums(scalar ? numpy_array("float64", {n}, xic.sums.data(), bytes, "Run.xic()")
                          : numpy_array("float64", {static_cast<Py_ssize_t>(targets.size()), n}, xic.sums.data(),
                                        bytes, "Run.xic()"));
        if (!sums) return nullptr;
        return bridge.finish(PyTuple_Pack(2, times.get(), sums.get()));
    });
}

PyObject* run_chromatograms(PyObject* self, PyObject*) {
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        LogBridge bridge;
        if (!bridge.ok()) return nullptr;
        const Run::Lease lease = run->lease();
        ParallelSpectra spectra(run->pass(), run->threads());
        DetachedSpectra sequence(*run, spectra);
        auto chromatograms = run->reader().chromatograms_from(sequence);
        if (sequence.closed()) return closed_run_error();
        return bridge.finish(chromatogram_list(*chromatograms));
    });
}

PyObject* run_run_info(PyObject* self, PyObject*) {
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&] {
        const Run::Lease lease = run->lease();
        return run_info_dict(run->reader());
    });
}

PyObject* run_device_info(PyObject* self, PyObject*) {
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&] {
        const Run::Lease lease = run->lease();
        return device_info_value(run->reader());
    });
}

PyObject* run_refresh(PyObject* self, PyObject*) {
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::optional<Run::Refreshed> refreshed;
        if (!refresh_run(*run, refreshed)) return nullptr;
        if (refreshed->busy) {
            PyErr_SetString(PyExc_RuntimeError,
                            "refresh() cannot take in new scans while a pass over the run is still open: a "
                            "SpectrumStream or RunFollow that has not run out, or an Arrow stream that has not "
                            "run out or been released, keeps the scans as they are; run it out, close() it or "
                            "delete it, then refresh() again (run.follow() reads a run as it grows)");
            return nullptr;
        }
        return PyLong_FromSize_t(refreshed->added);
    });
}

PyObject* run_follow(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"poll", "timeout", "ms_level", "centroid", nullptr};
    PyObject *poll = nullptr, *timeout = Py_None, *ms_level = Py_None, *centroid = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:follow", const_cast<char**>(keywords), &poll, &timeout,
                                     &ms_level, &centroid))
        return nullptr;
    RunObject* r = as_run(self);
    if (!open_run(self)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        FollowOptions options;
        if (poll && !seconds_arg(poll, "poll", options.poll)) return nullptr;
        if (timeout != Py_None) {
            double seconds = 0;
            if (!seconds_arg(timeout, "timeout", seconds)) return nullptr;
            options.timeout = seconds;
        }
        if (!(options.poll > 0)) {
            PyErr_SetString(PyExc_ValueError, "poll must be a number of seconds above 0");
            return nullptr;
        }
        tarnwick::Selection selection;
        if (!parse_selection(ms_level, nullptr, nullptr, 0, selection) || !parse_centroid(centroid, options.centroid))
            return nullptr;
        options.ms_level = selection.ms_level;
        return make_run_follow(r->run, options);
    });
}

// The folder's device data (run_devices.cpp): read when asked, ValueError once the run is closed.
template <PyObject* (*Read)(const Run&)>
PyObject* run_device_data(PyObject* self, PyObject*) {
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return Read(*run); });
}

PyObject* run_device_arrow(PyObject* self, PyObject* table) {
    Run* run = open_run(self);
    if (!run) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return make_device_table(*run, table); });
}

PyObject* run_close(PyObject* self, PyObject*) {
    Run* run = as_run(self)->run.get();
    return guarded<PyObject*>(nullptr, [&] {
        // Waits for reads in progress on other threads, without holding them up.
        detached([&] { run->close(); });
        return none();
    });
}

PyObject* run_enter(PyObject* self, PyObject*) {
    if (!open_run(self)) return nullptr;
    return Py_NewRef(self);
}

PyObject* run_exit(PyObject* self, PyObject* args) {
    (void)args;
    PyRef closed(run_close(self, nullptr));
    if (!closed) return nullptr;
    Py_RETURN_FALSE;
}

PyObject* get_closed(PyObject* self, void*) { return PyBool_FromLong(as_run(self)->run->closed()); }

PyObject* get_threads(PyObject* self, void*) { return PyLong_FromUnsignedLong(as_run(self)->run->threads()); }

PyObject* get_path(PyObject* self, void*) { return str_from(as_run(self)->path); }

PyObject* get_name(PyObject* self, void*) { return str_from(as_run(self)->run->name()); }

PyObject* get_acquiring(PyObject* self, void*) { return PyBool_FromLong(as_run(self)->run->acquiring()); }

// ---- Type ------------------------------------------------------------------------------------

PyMethodDef run_methods[] = {
    {"spectra", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_spectra)),
     METH_VARARGS | METH_KEYWORDS,
     "spectra($self, /, *, ms_level=None, rt=None, indices=None, centroid=None)\n--\n\n"
     "The selected spectra in scan order, decoded on the run's threads; as centroids with "
     "centroid='vendor' (the instrument's), 'picked' (the peak picker's) or 'auto' (the "
     "instrument's where the scan has them, else picked)."},
    {"spectrum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_spectrum)),
     METH_VARARGS | METH_KEYWORDS,
     "spectrum($self, index, /, *, centroid=None)\n--\n\n"
     "The spectrum at a position (negative from the end), as run[index] gives it, or as centroids "
     "(see spectra())."},
    {"scan_table", run_scan_table, METH_NOARGS,
     "scan_table($self, /)\n--\n\nThe per-scan columns of the scan index as NumPy arrays, without "
     "decoding any spectrum."},
    {"xic", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_xic)), METH_VARARGS | METH_KEYWORDS,
     "xic($self, /, mz, *, ppm=None, tolerance=None, rt=None, ms_level=1)\n--\n\n"
     "Ion chromatograms: (times, intensities), the summed intensity inside each m/z window in "
     "every selected scan."},
    {"chromatograms", run_chromatograms, METH_NOARGS,
     "chromatograms($self, /)\n--\n\nThe TIC and BPC of the MS1 scans, as RawReader.read_chromatograms() "
     "gives them."},
    {"run_info", run_run_info, METH_NOARGS, "run_info($self, /)\n--\n\nRun metadata, as RawReader.run_info()."},
    {"device_info", run_device_info, METH_NOARGS,
     "device_info($self, /)\n--\n\nInstrument name and model decoded from Devices.xml, when available."},
    {"signals", run_device_data<run_signals>, METH_NOARGS,
     "signals($self, /)\n--\n\nThe signals of the folder's LC and GC modules (detector channels, pump "
     "pressure and flow, temperatures), one dict per signal."},
    {"wavelength_spectra", run_device_data<run_wavelength_spectra>, METH_NOARGS,
     "wavelength_spectra($self, /)\n--\n\nThe spectra of the folder's diode-array detectors, one dict per "
     "detector and wavelength axis."},
    {"actuals", run_device_data<run_actuals>, METH_NOARGS,
     "actuals($self, /)\n--\n\nThe MS instrument's actual values over the run, by name, as recorded."},
    {"sample_info", run_device_data<run_sample_info>, METH_NOARGS,
     "sample_info($self, /)\n--\n\nThe sample's fields from sample_info.xml, name to text."},
    {"devices", run_device_data<run_devices>, METH_NOARGS,
     "devices($self, /)\n--\n\nEvery module of Devices.xml: name, model, serial number, type and ordinal."},
    {"acquisition_info", run_device_data<run_acquisition_info>, METH_NOARGS,
     "acquisition_info($self, /)\n--\n\nWhat Contents.xml says of the acquisition (status, instrument name, "
     "separation technique, total run duration, acquisition software version), decoded, and the worklist of "
     "Worklist.xml."},
    {"device_arrow", run_device_arrow, METH_O,
     "device_arrow($self, table, /)\n--\n\nThe folder's signals (table='signals', a row per point) or DAD spectra "
     "('wavelength_spectra', a row per spectrum) for Arrow consumers."},
    {"arrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_arrow)), METH_VARARGS | METH_KEYWORDS,
     "arrow($self, /, *, ms_level=None, rt=None, indices=None, layout='spectra', centroid=None, polarity=None, "
     "zero_samples=None)\n--\n\n"
     "The selected spectra for Arrow consumers (pyarrow, polars, DuckDB): a row per spectrum, or "
     "with layout='points' a row per point; ms_level, rt, polarity and zero_samples as tarnwick.to_mgf "
     "takes them."},
    {"_mzpeak_stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_mzpeak_stream)),
     METH_VARARGS | METH_KEYWORDS,
     "_mzpeak_stream($self, /, *, indices=None, centroid=None, strip_zero_runs=False, ms_level=None, rt=None, "
     "polarity=None, zero_samples=None)\n--\n\n"
     "The spectra as the rows of an mzPeak archive, in an 'arrow_array_stream' capsule, and the folder's "
     "module data (for tarnwick.to_mzpeak)."},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
     "A new Arrow C stream of every spectrum, a row each, in a capsule (the Arrow PyCapsule interface)."},
    {"refresh", run_refresh, METH_NOARGS,
     "refresh($self, /)\n--\n\nTakes in the scans appended to a folder being acquired since it was opened or "
     "last refreshed, up to what is whole now; returns how many."},
    {"follow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_follow)), METH_VARARGS | METH_KEYWORDS,
     "follow($self, /, *, poll=1.0, timeout=None, ms_level=None, centroid=None)\n--\n\n"
     "The spectra in scan order, each as soon as it is complete, until the acquisition has ended and "
     "every scan has been given, or until timeout seconds after this call (what is complete by then is "
     "given)."},
    {"close", run_close, METH_NOARGS, "close($self, /)\n--\n\nCloses the run's data files."},
    {"__enter__", run_enter, METH_NOARGS, nullptr},
    {"__exit__", run_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef run_getset[] = {
    {"closed", get_closed, nullptr, const_cast<char*>("Whether close() has been called."), nullptr},
    {"threads", get_threads, nullptr, const_cast<char*>("The threads of the run's passes."), nullptr},
    {"path", get_path, nullptr, const_cast<char*>("The folder's path as given to open()."), nullptr},
    {"acquiring", get_acquiring, nullptr,
     const_cast<char*>("Whether Contents.xml said, when the run was opened or last refreshed, that the "
                       "acquisition has not ended."),
     nullptr},
    {"name", get_name, nullptr,
     const_cast<char*>("The folder's own name without '.d': the run column of its Arrow streams."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_doc, const_cast<char*>("An acquisition folder opened for random access and parallel passes "
                                  "(made by tarnwick.open).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(run_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(run_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(run_iter)},
    {Py_mp_length, reinterpret_cast<void*>(run_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(run_subscript)},
    {Py_tp_methods, run_methods},
    {Py_tp_getset, run_getset},
    {0, nullptr},
};

PyType_Spec run_spec = {
    "tarnwick.Run",
    sizeof(RunObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    run_slots,
};

}  // namespace

PyObject* wrap_run(std::shared_ptr<tarnwick::Run> run, std::string shown) {
    if (!g_run_type) return internal_failure("Run type used before registration");
    PyObject* self = g_run_type->tp_alloc(g_run_type, 0);
    if (!self) return nullptr;
    RunObject* r = as_run(self);
    new (&r->run) std::shared_ptr<Run>(std::move(run));
    new (&r->path) std::string(std::move(shown));
    return self;
}

PyObject* run_type_create() {
    PyObject* type = PyType_FromSpec(&run_spec);
    if (type) g_run_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

std::shared_ptr<tarnwick::Run> run_of(PyObject* object) {
    if (!g_run_type || !PyObject_TypeCheck(object, g_run_type)) return nullptr;
    return as_run(object)->run;
}

PyObject* open_run_at(std::string path, std::string shown, unsigned threads) {
    LogBridge bridge;  // opening logs what it skips or falls back on
    if (!bridge.ok()) return nullptr;
    return bridge.finish(open_run_object(std::move(path), std::move(shown), threads));
}

bool parse_centroid_arg(PyObject* arg, std::optional<tarnwick::CentroidMethod>& out) { return parse_centroid(arg, out); }

bool check_centroids_of(const tarnwick::Run& run, const std::optional<tarnwick::CentroidMethod>& method,
                        std::span<const std::size_t> positions) {
    return check_vendor_centroids(run, method, positions);
}

std::vector<std::size_t> select_positions(const tarnwick::Run& run, const fenbrook_core::SpectrumFilters& filters) {
    return select_filtered(run, {}, filters);
}

PyMethodDef open_method = {
    "open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_function)), METH_VARARGS | METH_KEYWORDS,
    "open(path, *, threads=None)\n--\n\n"
    "Open an acquisition folder for random access and parallel passes; threads=None uses the "
    "machine's cores."};

}  // namespace tarnwick_py
