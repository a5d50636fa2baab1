// RunFollow: the spectra of a run in scan order, each as soon as it is complete, for a folder
// that is still being acquired (made by Run.follow).
//
// __next__ hands out the spectra the run has and has not yet given, decoded on the run's threads
// a few ahead; once caught up it refreshes the run and, when nothing new is there, waits `poll`
// seconds without the interpreter lock (one timed wait, no spinning) before it looks again. It
// ends when a refresh finds the acquisition ended and nothing new (so every recorded scan has
// been given), or at its deadline, `timeout` seconds after Run.follow() was called: the look
// taken then is the last, and what it finds is given before the end (as
// concurrent.futures.as_completed gives what has finished by its deadline); a run that keeps
// growing cannot keep it going. A signal (Ctrl-C) raises after the wait it arrived in.
#include <algorithm>
#include <chrono>
#include <optional>
#include <new>
#include <thread>

#include "access.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "log_bridge.hpp"
#include "pyref.hpp"
#include "run_common.hpp"

namespace tarnwick_py {
namespace {

using Clock = std::chrono::steady_clock;

struct FollowObject {
    PyObject_HEAD
    AccessCounter access;
    std::shared_ptr<tarnwick::Run> run;
    FollowOptions options;
    std::size_t next;  // the first position not yet handed to a batch
    // The spectra known but not yet given, and the lease that keeps them where they are.
    tarnwick::Run::Lease lease;
    std::unique_ptr<fenbrook_core::ParallelSpectra> batch;
    std::optional<Clock::time_point> deadline;  // Run.follow()'s call and its timeout
    bool last_look;  // the look at the deadline has been taken: what it found is all that is left
    bool done;       // these two touched only under the exclusive access
};

PyTypeObject* g_follow_type = nullptr;  // borrowed; the module's exec step owns the type

FollowObject* as_follow(PyObject* self) { return reinterpret_cast<FollowObject*>(self); }

PyObject* follow_iter(PyObject* self) { return Py_NewRef(self); }

void end_batch(FollowObject* f) {
    detached([&] { f->batch.reset(); });  // joins the workers: they never wait for the interpreter
    f->lease.release();
}

// A batch of the scans the run has beyond those given; false when there are none to give.
bool start_batch(FollowObject* f) {
    const tarnwick::Run& run = *f->run;
    const std::size_t size = run.size();
    if (f->next >= size) return false;
    std::vector<std::size_t> positions(size - f->next);
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = f->next + i;
    if (f->options.ms_level) {
        tarnwick::Selection selection;
        selection.ms_level = f->options.ms_level;
        selection.positions = std::move(positions);
        positions = run.select(selection);
    }
    f->next = size;
    if (positions.empty()) return true;  // nothing of that level among them: look again
    f->lease = run.lease();
    f->batch = std::make_unique<fenbrook_core::ParallelSpectra>(run.pass(f->options.centroid), std::move(positions),
                                                                run.threads());
    return true;
}

// Waits `seconds` without the interpreter lock; false with the exception set when a signal
// handler raised meanwhile.
bool wait_detached(double seconds) {
    detached([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    return PyErr_CheckSignals() == 0;
}

PyObject* follow_next(PyObject* self) {
    PyRef keep(Py_NewRef(self));  // the object outlives the waits whatever other threads drop
    FollowObject* f = as_follow(self);
    ExclusiveAccess access(f->access);
    if (!access.ok() || f->done) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        tarnwick::Run& run = *f->run;
        for (;;) {
            if (run.closed()) return closed_run_error();
            if (f->batch) {
                if (f->batch->remaining() > 0)
                    return next_run_spectrum(run, *f->batch);  // a failed scan raises in its place; the follow goes on
                end_batch(f);
            }
            if (start_batch(f)) continue;
            // Every scan taken in has been given.
            if (f->last_look) {
                f->done = true;
                return nullptr;
            }
            const bool at_deadline = f->deadline && Clock::now() >= *f->deadline;
            std::optional<tarnwick::Run::Refreshed> refreshed;
            if (!refresh_run(run, refreshed)) return nullptr;
            f->last_look = at_deadline;
            if (refreshed->added > 0) continue;
            // The status was read before the scans: ended, with nothing new, means all were given.
            if ((!run.acquiring() && !refreshed->busy) || at_deadline) {
                f->done = true;
                return nullptr;
            }
            double wait = f->options.poll;
            if (f->deadline)
                wait = std::clamp(std::chrono::duration<double>(*f->deadline - Clock::now()).count(), 0.0, wait);
            if (!wait_detached(wait)) return nullptr;
        }
    });
}

PyObject* follow_close(PyObject* self, PyObject*) {
    FollowObject* f = as_follow(self);
    ExclusiveAccess access(f->access);
    if (!access.ok()) return nullptr;
    f->done = true;
    end_batch(f);
    Py_RETURN_NONE;
}

PyMethodDef follow_methods[] = {
    {"close", follow_close, METH_NOARGS,
     "close($self, /)\n--\n\nEnds the follow: its decoding stops, the run may take in new scans at once "
     "(refresh()), and next() raises StopIteration. Closing it again does nothing."},
    {nullptr, nullptr, 0, nullptr},
};

void follow_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FollowObject* f = as_follow(self);
    f->batch.~unique_ptr();  // joins the workers: they never wait for the interpreter
    f->lease.~Lease();
    f->deadline.~optional();
    f->options.~FollowOptions();
    f->run.~shared_ptr();
    f->access.~AccessCounter();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot follow_slots[] = {
    {Py_tp_doc, const_cast<char*>("The spectra of a run being acquired, each as soon as it is complete (made by "
                                  "Run.follow).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(follow_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_iter, reinterpret_cast<void*>(follow_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(follow_next)},
    {Py_tp_methods, follow_methods},
    {0, nullptr},
};

PyType_Spec follow_spec = {
    "tarnwick.RunFollow",
    sizeof(FollowObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    follow_slots,
};

}  // namespace

PyObject* make_run_follow(std::shared_ptr<tarnwick::Run> run, const FollowOptions& options) {
    if (!g_follow_type) return internal_failure("RunFollow type used before registration");
    PyObject* self = g_follow_type->tp_alloc(g_follow_type, 0);
    if (!self) return nullptr;
    FollowObject* f = as_follow(self);
    new (&f->access) AccessCounter();
    new (&f->run) std::shared_ptr<tarnwick::Run>(std::move(run));
    new (&f->options) FollowOptions(options);
    f->next = 0;
    new (&f->lease) tarnwick::Run::Lease();
    new (&f->batch) std::unique_ptr<fenbrook_core::ParallelSpectra>();
    new (&f->deadline) std::optional<Clock::time_point>();
    if (options.timeout) {
        // A timeout past a billion seconds (31 years) is taken as that: the clock's count would overflow.
        const std::chrono::duration<double> timeout(std::min(*options.timeout, 1e9));
        f->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    }
    f->last_look = false;
    f->done = false;
    return self;
}

PyObject* run_follow_type_create() {
    PyObject* type = PyType_FromSpec(&follow_spec);
    if (type) g_follow_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace tarnwick_py
