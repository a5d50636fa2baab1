// What the Run class and its spectrum streams share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/batch.hpp"
#include "fenbrook_core/filters.hpp"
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

// ---- What the module's functions share with the Run class (run.cpp) ---------------------------

// The run of a tarnwick.Run object; null for any other object.
std::shared_ptr<tarnwick::Run> run_of(PyObject* object);
// A new tarnwick.Run, as tarnwick.open makes it (its log records to Python's logging).
PyObject* open_run_at(std::string path, std::string shown, unsigned threads);
// None (as stored), "vendor", "picked" or "auto"; ValueError otherwise.
bool parse_centroid_arg(PyObject* arg, std::optional<tarnwick::CentroidMethod>& out);
// For vendor centroids: RuntimeError for the first of the positions without the instrument's.
bool check_centroids_of(const tarnwick::Run& run, const std::optional<tarnwick::CentroidMethod>& method,
                        std::span<const std::size_t> positions);
// The positions the filters select, from the scan index.
std::vector<std::size_t> select_positions(const tarnwick::Run& run, const fenbrook_core::SpectrumFilters& filters);

// One refresh of the run: the folder read and its problems logged to Python's logging on this
// thread, then the new scans taken in without the interpreter lock (waiting for passes on other
// threads to let go, at most a moment). False with the exception set on failure.
bool refresh_run(tarnwick::Run& run, std::optional<tarnwick::Run::Refreshed>& out);

// ---- Following a run (follow.cpp) --------------------------------------------------------------

struct FollowOptions {
    double poll = 1.0;
    std::optional<double> timeout;
    std::optional<std::uint32_t> ms_level;
    std::optional<tarnwick::CentroidMethod> centroid;
};

// A new RunFollow over the run.
PyObject* make_run_follow(std::shared_ptr<tarnwick::Run> run, const FollowOptions& options);

// ---- Arrow export (arrow.cpp) ----------------------------------------------------------------

// Run.__arrow_c_stream__: a capsule holding a new stream of every spectrum in the spectra layout;
// ValueError once the run is closed.
PyObject* run_arrow_stream(std::shared_ptr<const tarnwick::Run> run, PyObject* requested_schema);
// A new ArrowSpectra over the positions (scan order, no repeats), chosen by the filters, whose zero
// samples it drops.
PyObject* make_arrow_spectra(std::shared_ptr<const tarnwick::Run> run, std::vector<std::size_t> positions,
                             columnar::Layout layout, std::optional<tarnwick::CentroidMethod> centroid,
                             const fenbrook_core::SpectrumFilters& filters = {});

// (capsule of a new stream of the mzPeak writer's rows, the folder's module data as a dict with
// "traces" and "wavelength_spectra") (mzpeak_stream.cpp); RuntimeError for an acquisition file
// that cannot be read for its checksum.
PyObject* make_mzpeak_stream(std::shared_ptr<const tarnwick::Run> run, std::vector<std::size_t> positions,
                             std::optional<tarnwick::CentroidMethod> centroid, bool strip_zero_runs,
                             fenbrook_core::SpectrumFilters filters);

// The capsules of the Arrow PyCapsule interface (arrow.cpp): a new capsule that owns a new,
// released struct, filled afterwards through `out`; and whether an object is a schema capsule.
PyObject* new_stream_capsule(ArrowArrayStream*& out);
PyObject* new_schema_capsule(ArrowSchema*& out);
bool is_schema_capsule(PyObject* object, const ArrowSchema*& out);

// Run.device_arrow (device_arrow.cpp): the folder's signals or DAD spectra as a DeviceTable.
PyObject* make_device_table(const tarnwick::Run& run, PyObject* table);
PyObject* device_table_type_create();

}  // namespace tarnwick_py
