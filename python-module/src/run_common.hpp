// What the Run class and its spectrum streams share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/batch.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "spectrum.hpp"
#include "tarnwick/run/run.hpp"

namespace tarnwick_py {

// A new Run object over a run already open; `shown` is the path its repr and `path` give.
PyObject* wrap_run(std::shared_ptr<tarnwick::Run> run, std::string shown);

// Sets ValueError "I/O operation on closed run"; returns NULL.
PyObject* closed_run_error();

// The next spectrum of a pass over the run: waits without the interpreter lock, then reports the
// spectrum (a failure counted and logged to Python's logging) on this thread. NULL without an exception at the end,
// NULL with ValueError once the run is closed, RuntimeError for a scan that fails to decode.
PyObject* next_run_spectrum(const tarnwick::Run& run, fenbrook_core::ParallelSpectra& spectra);

// A new SpectrumStream over the positions (every scan when absent), decoded on the run's threads,
// as stored or as centroids of the method.
PyObject* make_spectrum_stream(std::shared_ptr<tarnwick::Run> run, std::optional<std::vector<std::size_t>> positions,
                               std::optional<tarnwick::CentroidMethod> centroids = std::nullopt);

// ---- Arrow export (arrow.cpp) ----------------------------------------------------------------

// Run.__arrow_c_stream__: a capsule holding a new stream of every spectrum in the spectra layout;
// ValueError once the run is closed.
PyObject* run_arrow_stream(std::shared_ptr<const tarnwick::Run> run, PyObject* requested_schema);
// A new ArrowSpectra over the positions (scan order, no repeats).
PyObject* make_arrow_spectra(std::shared_ptr<const tarnwick::Run> run, std::vector<std::size_t> positions,
                             columnar::Layout layout, std::optional<tarnwick::CentroidMethod> centroid);

// The capsules of the Arrow PyCapsule interface (arrow.cpp): a new capsule that owns a new,
// released struct, filled afterwards through `out`; and whether an object is a schema capsule.
PyObject* new_stream_capsule(ArrowArrayStream*& out);
PyObject* new_schema_capsule(ArrowSchema*& out);
bool is_schema_capsule(PyObject* object, const ArrowSchema*& out);

// Run.device_arrow (device_arrow.cpp): the folder's signals or DAD spectra as a DeviceTable.
PyObject* make_device_table(const tarnwick::Run& run, PyObject* table);
PyObject* device_table_type_create();

}  // namespace tarnwick_py
