// SpectrumStream: the spectra of a pass over a Run, in scan order, decoded by the run's worker
// threads a few chunks ahead of the consumer. __next__ waits without the interpreter lock and
// reports each spectrum (and a failure's log record) on the calling thread. A failed scan raises
// RuntimeError in its place and the stream goes on with the next one. Its end, close() or its
// destruction stops its workers after the chunk each has in hand and lets a growing run take in
// new scans at once.
#include <new>

#include "access.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "log_bridge.hpp"
#include "pyref.hpp"
#include "run_common.hpp"

namespace tarnwick_py {
namespace {

struct StreamObject {
    PyObject_HEAD
    AccessCounter access;
    std::shared_ptr<tarnwick::Run> run;                        // kept alive for the pass
    tarnwick::Run::Lease lease;                                // the scan index stays as it is meanwhile
    std::unique_ptr<fenbrook_core::ParallelSpectra> spectra;  // released before the lease and the run
    bool done;  // touched only under the exclusive access
};

PyTypeObject* g_stream_type = nullptr;  // borrowed; the module's exec step owns the type

StreamObject* as_stream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

PyObject* stream_iter(PyObject* self) { return Py_NewRef(self); }

// The pass is over: its workers stopped, the run free to take in new scans (a folder being acquired).
void end_stream(StreamObject* s) {
    s->done = true;
    detached([&] { s->spectra.reset(); });  // joins the workers: they never wait for the interpreter
    s->lease.release();
}

PyObject* stream_next(PyObject* self) {
    PyRef keep(Py_NewRef(self));  // the object outlives the wait whatever other threads drop
    StreamObject* s = as_stream(self);
    // Taken before the interpreter lock is released: a second next() fails at once instead of
    // queueing behind this one.
    ExclusiveAccess access(s->access);
    if (!access.ok() || s->done) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* spectrum = next_run_spectrum(*s->run, *s->spectra);
        if (!spectrum && !PyErr_Occurred()) end_stream(s);
        return spectrum;
    });
}

Py_ssize_t stream_length_hint(StreamObject* s) {
    return s->spectra ? static_cast<Py_ssize_t>(s->spectra->remaining()) : 0;
}

PyObject* stream_length_hint_method(PyObject* self, PyObject*) {
    StreamObject* s = as_stream(self);
    SharedAccess access(s->access);
    if (!access.ok()) return nullptr;
    return PyLong_FromSsize_t(s->done ? 0 : stream_length_hint(s));
}

PyObject* stream_close(PyObject* self, PyObject*) {
    StreamObject* s = as_stream(self);
    ExclusiveAccess access(s->access);
    if (!access.ok()) return nullptr;
    if (!s->done) end_stream(s);
    Py_RETURN_NONE;
}

void stream_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    StreamObject* s = as_stream(self);
    s->spectra.~unique_ptr();  // joins the workers: they never wait for the interpreter
    s->lease.~Lease();
    s->run.~shared_ptr();
    s->access.~AccessCounter();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef stream_methods[] = {
    {"__length_hint__", stream_length_hint_method, METH_NOARGS, nullptr},
    {"close", stream_close, METH_NOARGS,
     "close($self, /)\n--\n\nEnds the stream: its decoding stops, the run may take in new scans at once "
     "(refresh()), and next() raises StopIteration. Closing it again does nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("The spectra of a pass over a Run, in scan order (made by Run.spectra "
                                  "and iter(run)).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_iter, reinterpret_cast<void*>(stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
    {Py_tp_methods, stream_methods},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "tarnwick.SpectrumStream",
    sizeof(StreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    stream_slots,
};

}  // namespace

PyObject* make_spectrum_stream(std::shared_ptr<tarnwick::Run> run, std::optional<std::vector<std::size_t>> positions,
                               std::optional<tarnwick::CentroidMethod> centroids) {
    if (!g_stream_type) return internal_failure("SpectrumStream type used before registration");
    const tarnwick::Run& r = *run;
    tarnwick::Run::Lease lease = r.lease();
    const fenbrook_core::SpectrumPass& pass = r.pass(centroids);
    auto spectra = positions ? std::make_unique<fenbrook_core::ParallelSpectra>(pass, std::move(*positions), r.threads())
                             : std::make_unique<fenbrook_core::ParallelSpectra>(pass, r.threads());
    PyObject* self = g_stream_type->tp_alloc(g_stream_type, 0);
    if (!self) return nullptr;  // the pass's workers stop as `spectra` goes
    StreamObject* s = as_stream(self);
    new (&s->access) AccessCounter();
    new (&s->run) std::shared_ptr<tarnwick::Run>(std::move(run));
    new (&s->lease) tarnwick::Run::Lease(std::move(lease));
    new (&s->spectra) std::unique_ptr<fenbrook_core::ParallelSpectra>(std::move(spectra));
    s->done = false;
    return self;
}

PyObject* spectrum_stream_type_create() {
    PyObject* type = PyType_FromSpec(&stream_spec);
    if (type) g_stream_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace tarnwick_py
