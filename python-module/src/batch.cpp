// tarnwick.open_batch(path) and the classes Batch and BatchEntry: a batch folder (<name>.b) as
// a sequence of its runs in acquisition order, each entry with what the batch log records and
// its run, opened on first use.
//
// Opening a run holds the interpreter lock, as tarnwick.open does, so that its log records reach
// Python's logging at once. Two threads that ask for one entry's run at the same time may both
// open it; the first to finish is kept, so an entry always gives the same Run. No lock of this
// file is held across a call into Python. The batch closes the runs its entries opened.
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "fenbrook_core/ordered_pool.hpp"
#include "log_bridge.hpp"
#include "pyref.hpp"
#include "run_common.hpp"
#include "tarnwick/batch/batch.hpp"
#include "tarnwick/run/run.hpp"
#include "tarnwick/text.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

namespace batch = tarnwick::batch;

// What a batch shares with its entries: the threads of the runs they open, and those runs.
struct BatchRuns {
    explicit BatchRuns(unsigned threads) : threads(threads) {}
    // Constant after construction, so it is read without the mutex. make_batch has already
    // replaced 0 by the number of cores.
    const unsigned threads;
    std::mutex mutex;  // guards closed and opened
    bool closed = false;
    // Shared with the Run objects handed out, so that close() reaches a run even when Python no
    // longer refers to it. A run is added only while closed is false.
    std::vector<std::shared_ptr<tarnwick::Run>> opened;

    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

PyObject* closed_batch_error() {
    // Returns null so that callers can set the error and return in one expression.
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed batch");
    return nullptr;
}

// ---- BatchEntry ------------------------------------------------------------------------------

struct EntryObject {
    PyObject_HEAD
    std::shared_ptr<BatchRuns> batch;
    batch::Entry entry;
    std::string path;  // the run folder's path, file-system bytes
    std::mutex mutex;  // guards the outcome: resolved, run, error
    // Set once, together with run or error, and not reset. While it is false the other two say
    // nothing about whether the run opens.
    bool resolved = false;
    // Null also when the run did not open; `error` then holds the message.
    PyObject* run = nullptr;  // a strong reference once opened
    std::optional<std::string> error;
};

PyTypeObject* g_entry_type = nullptr;  // borrowed; the module's exec step owns the types
PyTypeObject* g_batch_type = nullptr;

EntryObject* as_entry(PyObject* self) { return reinterpret_cast<EntryObject*>(self); }

PyObject* make_entry(const std::shared_ptr<BatchRuns>& runs, const batch::Batch& opened, batch::Entry entry) {
    // Entries are made while a batch is being opened, so the module must have created both types
    // before open_batch is called.
    if (!g_entry_type) return internal_failure("BatchEntry type used before registration");
    PyObject* self = g_entry_type->tp_alloc(g_entry_type, 0);
    if (!self) return nullptr;
    EntryObject* e = as_entry(self);
    new (&e->batch) std::shared_ptr<BatchRuns>(runs);
    // The path is derived from the entry's own data, so it has to be built before the next line
    // moves the entry away.
    new (&e->path) std::string(opened.path_of(entry).native());
    new (&e->entry) batch::Entry(std::move(entry));
    new (&e->mutex) std::mutex();
    e->resolved = false;
    e->run = nullptr;
    new (&e->error) std::optional<std::string>();
    return self;
}

void entry_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Leaves the collector's list before the members go, so that a collection triggered by
    // releasing the run does not traverse a half-destroyed entry.
    PyObject_GC_UnTrack(self);
    EntryObject* e = as_entry(self);
    Py_CLEAR(e->run);
    // Drops this entry's share only. The BatchRuns, and the list of opened runs in it, stay while
    // the batch or another entry holds them.
    e->batch.~shared_ptr();
    e->entry.~Entry();
    e->path.~basic_string();
    e->mutex.~mutex();
    e->error.~optional();
    type->tp_free(self);
    Py_DECREF(type);
}

int entry_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    // Reports the reference to the Run, so that the collector can find cycles that pass through
    // it. Py_VISIT skips a null run.
    Py_VISIT(as_entry(self)->run);
    return 0;
}

int entry_clear(PyObject* self) {
    // Breaks such a cycle. Py_CLEAR nulls the field before releasing the object, so code run by
    // the release does not see a dangling pointer.
    Py_CLEAR(as_entry(self)->run);
    return 0;
}

// Opens the entry's run unless that was done: 0 once the outcome (a run or an error) is known,
// -1 with an exception (the batch closed, a logging handler that raised, no memory).
int resolve(EntryObject* e) {
    {
        // Held just for the test. Opening can run Python logging handlers, which may let another
        // thread in; if that thread then waited for this mutex while holding the interpreter lock,
        // neither could go on.
        std::lock_guard lock(e->mutex);
        // Comes before the closed test, so an entry resolved earlier keeps giving its run or error
        // after the batch is closed.
        if (e->resolved) return 0;
    }
    // An early refusal that saves opening the run. It does not settle the matter, since the batch
    // can be closed during the open; the test under the batch's mutex below does.
    if (e->batch->is_closed()) {
        closed_batch_error();
        return -1;
    }
    LogBridge bridge;  // opening logs what it skips or falls back on
    if (!bridge.ok()) return -1;
    auto opened = tarnwick::Run::open(std::filesystem::path(e->path), e->batch->threads);
    PyRef run;
    std::optional<std::string> error;
    std::shared_ptr<tarnwick::Run> shared;
    if (opened) {
        shared = std::move(*opened);
        // Wrapped before it is listed in the batch, so a failure here leaves nothing behind: the
        // last reference goes when this function returns.
        run = PyRef(wrap_run(shared, e->path));
        if (!run) {
            bridge.finish(nullptr);
            return -1;
        }
        bool closed = false;
        {
            // Testing closed and adding the run happen under one lock, and batch_close sets the
            // flag and takes the list under the same lock. So either close() finds this run in the
            // list, or this thread sees the flag and closes the run itself.
            std::lock_guard lock(e->batch->mutex);
            closed = e->batch->closed;
            if (!closed) e->batch->opened.push_back(shared);
        }
        if (closed) {
            shared->close();
            bridge.finish(closed_batch_error());
            return -1;
        }
    } else {
        // A run that does not open is an outcome, not an exception: `run` gives None and `error`
        // gives this text.
        error = opened.error().display();
    }
    // The None is a placeholder result, as the outcome is stored in the entry and not returned
    // from here.
    PyRef finished(bridge.finish(none()));
    // resolved stays false, so the next access opens the run again. The run opened now is already
    // in the batch's list, and close() will reach it.
    if (!finished) return -1;  // a logging handler raised: the outcome is not kept
    bool kept = false;
    {
        std::lock_guard lock(e->mutex);
        // Another thread may have finished first while this one was opening. Its outcome stands,
        // so that callers who already hold that Run keep seeing the same object.
        if (!e->resolved) {
            e->resolved = true;
            e->run = run.release();
            e->error = std::move(error);
            kept = true;
        }
    }
    // Done after the entry's mutex is released. The surplus Python wrapper, still held by `run`,
    // is likewise dropped at the return, so its deallocation does not run under the lock.
    if (!kept && shared) shared->close();  // another thread's run was kept
    return 0;
}

PyObject* entry_get_run(PyObject* self, void*) {
    EntryObject* e = as_entry(self);
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (resolve(e) < 0) return nullptr;
        std::lock_guard lock(e->mutex);
        // The new reference is taken under the mutex; None stands for a run that did not open.
        return e->run ? Py_NewRef(e->run) : none();
    });
}

PyObject* entry_get_error(PyObject* self, void*) {
    EntryObject* e = as_entry(self);
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (resolve(e) < 0) return nullptr;
        std::optional<std::string> error;
        {
            std::lock_guard lock(e->mutex);
            // Copied out so that the Python string is built after the mutex is released.
            error = e->error;
        }
        return error ? str_from(*error) : none();
    });
}

PyObject* fs_str(const std::string& bytes) {
    // Decodes with the file system's encoding and error handler, so that a folder name that is not
    // valid text can still be shown and passed back to the system on POSIX.
    return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* entry_get_name(PyObject* self, void*) { return fs_str(as_entry(self)->entry.name); }
PyObject* entry_get_path(PyObject* self, void*) { return fs_str(as_entry(self)->path); }

// The recorded values, by their offset in the entry.
template <std::optional<std::string> batch::Entry::*Field>
PyObject* entry_get_value(PyObject* self, void*) {
    // The member pointer is a template argument, so each recorded field gets its own getter
    // function and the table below needs no closure data.
    const auto& value = as_entry(self)->entry.*Field;
    return value ? str_from(*value) : none();
}

PyObject* entry_repr(PyObject* self) {
    const batch::Entry& entry = as_entry(self)->entry;
    return guarded<PyObject*>(nullptr, [&] {
        std::string values;
        // The first value is introduced by a colon, later ones by commas: entry 1.d with sample
        // name QC and result Pass gives <tarnwick.BatchEntry '1.d': sample 'QC', Pass>. With no
        // values nothing follows the name.
        const auto add = [&](std::string text) { values += (values.empty() ? ": " : ", ") + text; };
        if (entry.sample_name) add(tarnwick::cat("sample '", *entry.sample_name, "'"));
        if (entry.sample_type) add(*entry.sample_type);
        if (entry.result) add(*entry.result);
        return str_from(tarnwick::cat("<tarnwick.BatchEntry '", entry.name, "'", values, ">"));
    });
}

PyGetSetDef entry_getset[] = {
    {"name", entry_get_name, nullptr, const_cast<char*>("The run folder's name in the batch, e.g. '1.d'."), nullptr},
    {"path", entry_get_path, nullptr, const_cast<char*>("The run folder's path: the batch's path joined with name."),
     nullptr},
    {"sample_name", entry_get_value<&batch::Entry::sample_name>, nullptr,
     const_cast<char*>("The sample's name as the batch log records it, or None."), nullptr},
    {"sample_type", entry_get_value<&batch::Entry::sample_type>, nullptr,
     const_cast<char*>("The sample's type as recorded (e.g. 'Sample', 'Blank'), or None."), nullptr},
    {"vial", entry_get_value<&batch::Entry::vial>, nullptr,
     const_cast<char*>("The vial as recorded (e.g. '<Manual>'), or None."), nullptr},
    {"acquired", entry_get_value<&batch::Entry::acquired>, nullptr,
     const_cast<char*>("The acquisition time as the log records it (text), or None."), nullptr},
    {"result", entry_get_value<&batch::Entry::result>, nullptr,
     const_cast<char*>("The acquisition result as recorded (e.g. 'Pass'), or None."), nullptr},
    {"run", entry_get_run, nullptr,
     const_cast<char*>("The run as a tarnwick.Run, opened on first access; None when it does not open."), nullptr},
    {"error", entry_get_error, nullptr,
     const_cast<char*>("The message that opening the run gives, or None when it opens."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot entry_slots[] = {
    {Py_tp_doc, const_cast<char*>("One run of a batch: what the batch log records, and the run (made by "
                                  "tarnwick.open_batch).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(entry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(entry_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_repr)},
    {Py_tp_getset, entry_getset},
    {0, nullptr},
};

// Not instantiable from Python, because the mutex, strings and pointers are constructed by
// make_entry alone.
PyType_Spec entry_spec = {
    "tarnwick.BatchEntry",
    sizeof(EntryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    entry_slots,
};

// ---- Batch -----------------------------------------------------------------------------------

struct BatchObject {
    PyObject_HEAD
    std::shared_ptr<BatchRuns> runs;
    // The slots define no tp_clear, so this stays set until deallocation and the methods use it
    // unchecked. A reference cycle through an opened run can be broken in entry_clear.
    PyObject* entries;  // a tuple of BatchEntry, never NULL
    std::string shown;  // the path as given, for repr
    std::string name;
    std::optional<std::string> log;
};

BatchObject* as_batch(PyObject* self) { return reinterpret_cast<BatchObject*>(self); }

PyObject* make_batch(batch::Batch opened, std::string shown, unsigned threads) {
    // 0 stands for threads=None and becomes the number of cores here, so Batch.threads reports the
    // number in use: threads=4 gives 4, None on eight cores gives 8.
    auto runs = std::make_shared<BatchRuns>(threads ? threads : fenbrook_core::available_cores());
    PyRef entries(PyTuple_New(static_cast<Py_ssize_t>(opened.entries.size())));
    if (!entries) return nullptr;
    for (std::size_t i = 0; i < opened.entries.size(); ++i) {
        // Moves the entry out of `opened`, but the vector keeps its size, so the loop bound holds.
        // The batch's name and log are still intact and are moved further down.
        PyObject* entry = make_entry(runs, opened, std::move(opened.entries[i]));
        // The tuple may be partly filled at this point; its deallocation skips the null slots and
        // releases the entries already made.
        if (!entry) return nullptr;
        // PyTuple_SET_ITEM takes over the reference, so the entry is not released here.
        PyTuple_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(i), entry);
    }
    if (!g_batch_type) return internal_failure("Batch type used before registration");
    PyObject* self = g_batch_type->tp_alloc(g_batch_type, 0);
    if (!self) return nullptr;
    BatchObject* b = as_batch(self);
    new (&b->runs) std::shared_ptr<BatchRuns>(std::move(runs));
    b->entries = entries.release();
    new (&b->shown) std::string(std::move(shown));
    new (&b->name) std::string(std::move(opened.name));
    new (&b->log) std::optional<std::string>(std::move(opened.log));
    return self;
}

PyObject* open_batch_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "threads", nullptr};
    PyObject* path_arg = nullptr;
    PyObject* threads_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:open_batch", const_cast<char**>(keywords), &path_arg,
                                     &threads_arg))
        return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string path, shown;
        unsigned threads = 0;
        // Arguments are converted before the log bridge is set up, so a bad path or thread count
        // fails without opening anything.
        if (!arg_to_path(path_arg, path, shown) || !arg_to_threads(threads_arg, threads)) return nullptr;
        LogBridge bridge;  // a log that cannot be used, a row left out
        if (!bridge.ok()) return nullptr;
        auto opened = batch::open_batch(std::filesystem::path(path));
        // Both outcomes go through finish, so that records logged before a failure are handed on
        // as well.
        if (!opened) return bridge.finish(raw_err(opened.error()));
        return bridge.finish(make_batch(std::move(*opened), std::move(shown), threads));
    });
}

void batch_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    BatchObject* b = as_batch(self);
    // Entries that Python still holds survive this. Dropping the batch does not set closed, so
    // such an entry can still open its run.
    Py_CLEAR(b->entries);
    b->runs.~shared_ptr();
    b->shown.~basic_string();
    b->name.~basic_string();
    b->log.~optional();
    type->tp_free(self);
    Py_DECREF(type);
}

int batch_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_batch(self)->entries);
    return 0;
}

PyObject* batch_repr(PyObject* self) {
    BatchObject* b = as_batch(self);
    return guarded<PyObject*>(nullptr, [&] {
        if (b->runs->is_closed()) return str_from(tarnwick::cat("<tarnwick.Batch '", b->shown, "' (closed)>"));
        const Py_ssize_t n = PyTuple_GET_SIZE(b->entries);
        return str_from(tarnwick::cat("<tarnwick.Batch '", b->shown, "': ", n, n == 1 ? " run, " : " runs, ",
                                      b->log ? "in the order of " + *b->log : std::string("by folder name"), ">"));
    });
}

Py_ssize_t batch_length(PyObject* self) { return PyTuple_GET_SIZE(as_batch(self)->entries); }

PyObject* batch_subscript(PyObject* self, PyObject* key) {
    PyObject* entries = as_batch(self)->entries;
    const Py_ssize_t size = PyTuple_GET_SIZE(entries);
    if (PySlice_Check(key)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        // Clamps the bounds to the batch and returns the item count: for 5 runs, [::-2] gives
        // start 4 and count 3, hence items 4, 2 and 0. An empty slice gives count 0 and an empty
        // list.
        const Py_ssize_t count = PySlice_AdjustIndices(size, &start, &stop, step);
        PyRef list(PyList_New(count));
        if (!list) return nullptr;
        for (Py_ssize_t i = 0; i < count; ++i)
            PyList_SET_ITEM(list.get(), i, Py_NewRef(PyTuple_GET_ITEM(entries, start + i * step)));
        return list.release();
    }
    if (!PyIndex_Check(key)) {
        PyErr_Format(PyExc_TypeError, "batch indices must be integers or slices, not %.200s", Py_TYPE(key)->tp_name);
        return nullptr;
    }
    // An integer too large for Py_ssize_t raises IndexError instead of being clipped. As -1 is
    // also a valid index, the next line asks whether an exception is set.
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    // With 3 runs, -1 becomes 2 and is found, while -4 becomes -1 and is refused by the range
    // test.
    if (i < 0) i += size;
    if (i < 0 || i >= size) {
        PyErr_SetString(PyExc_IndexError, "batch index out of range");
        return nullptr;
    }
    return Py_NewRef(PyTuple_GET_ITEM(entries, i));
}

// The sequence protocol's item (negative positions already counted from the end), so that
// reversed() and sequence checks work.
PyObject* batch_item(PyObject* self, Py_ssize_t i) {
    PyObject* entries = as_batch(self)->entries;
    // PySequence_GetItem adds the length once to a negative index, so one still negative here is
    // out of range and must not be counted from the end again.
    if (i < 0 || i >= PyTuple_GET_SIZE(entries)) {
        PyErr_SetString(PyExc_IndexError, "batch index out of range");
        return nullptr;
    }
    return Py_NewRef(PyTuple_GET_ITEM(entries, i));
}

// Iterates over the tuple, which the iterator keeps alive by itself. A closed batch can still be
// iterated; its unopened entries raise once their run is asked for.
PyObject* batch_iter(PyObject* self) { return PyObject_GetIter(as_batch(self)->entries); }

PyObject* batch_close(PyObject* self, PyObject*) {
    BatchRuns& runs = *as_batch(self)->runs;
    return guarded<PyObject*>(nullptr, [&] {
        std::vector<std::shared_ptr<tarnwick::Run>> opened;
        {
            std::lock_guard lock(runs.mutex);
            runs.closed = true;
            // Leaves the shared list empty, so a second close() finds nothing to do. Closing
            // happens from the local list after the mutex is released, so entries can test closed
            // meanwhile.
            opened.swap(runs.opened);
        }
        // Waits for reads in progress on other threads, without holding them up.
        detached([&] {
            for (const auto& run : opened) run->close();
        });
        return none();
    });
}

PyObject* batch_enter(PyObject* self, PyObject*) {
    // A closed batch cannot be entered again, as with Python's own files.
    if (as_batch(self)->runs->is_closed()) return closed_batch_error();
    return Py_NewRef(self);
}

PyObject* batch_exit(PyObject* self, PyObject*) {
    PyRef closed(batch_close(self, nullptr));
    if (!closed) return nullptr;
    // False lets an exception from the with block propagate. If closing itself fails, its
    // exception is raised instead.
    Py_RETURN_FALSE;
}

PyObject* batch_get_closed(PyObject* self, void*) { return PyBool_FromLong(as_batch(self)->runs->is_closed()); }
PyObject* batch_get_path(PyObject* self, void*) { return str_from(as_batch(self)->shown); }
PyObject* batch_get_name(PyObject* self, void*) { return fs_str(as_batch(self)->name); }
PyObject* batch_get_log(PyObject* self, void*) {
    const auto& log = as_batch(self)->log;
    return log ? str_from(*log) : none();
}
PyObject* batch_get_threads(PyObject* self, void*) { return PyLong_FromUnsignedLong(as_batch(self)->runs->threads); }

// __exit__ is METH_VARARGS because the interpreter passes it the exception's type, value and
// traceback, which batch_exit ignores.
PyMethodDef batch_methods[] = {
    {"close", batch_close, METH_NOARGS, "close($self, /)\n--\n\nCloses the runs that the batch's entries opened."},
    {"__enter__", batch_enter, METH_NOARGS, nullptr},
    {"__exit__", batch_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef batch_getset[] = {
    {"closed", batch_get_closed, nullptr, const_cast<char*>("Whether close() has been called."), nullptr},
    {"path", batch_get_path, nullptr, const_cast<char*>("The batch folder's path as given to open_batch()."), nullptr},
    {"name", batch_get_name, nullptr, const_cast<char*>("The batch folder's own name without '.b'."), nullptr},
    {"log", batch_get_log, nullptr,
     const_cast<char*>("The batch log that gave the order ('Method/BatchLog.xml' or 'BatchLog.csv'), or None "
                       "when the run folders' names did."),
     nullptr},
    {"threads", batch_get_threads, nullptr,
     const_cast<char*>("The threads of each run's passes."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// batch[i] goes through mp_subscript, which also takes slices. The sq_ slots serve callers of the
// sequence protocol, and sq_length is what lets that protocol resolve negative positions before
// batch_item is called.
PyType_Slot batch_slots[] = {
    {Py_tp_doc, const_cast<char*>("A batch folder's runs in acquisition order (made by tarnwick.open_batch).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(batch_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(batch_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(batch_iter)},
    {Py_mp_length, reinterpret_cast<void*>(batch_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(batch_subscript)},
    {Py_sq_length, reinterpret_cast<void*>(batch_length)},
    {Py_sq_item, reinterpret_cast<void*>(batch_item)},
    {Py_tp_methods, batch_methods},
    {Py_tp_getset, batch_getset},
    {0, nullptr},
};

PyType_Spec batch_spec = {
    "tarnwick.Batch",
    sizeof(BatchObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    batch_slots,
};

}  // namespace

// Has to succeed before open_batch is used, since make_batch allocates through the global set
// here. The caller receives the owning reference.
PyObject* batch_type_create() {
    PyObject* type = PyType_FromSpec(&batch_spec);
    if (type) g_batch_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

PyObject* batch_entry_type_create() {
    PyObject* type = PyType_FromSpec(&entry_spec);
    if (type) g_entry_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

// METH_KEYWORDS makes the interpreter call the function with three arguments, so the cast to the
// two-argument PyCFunction must go together with these flags.
PyMethodDef open_batch_method = {
    "open_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_batch_function)),
    METH_VARARGS | METH_KEYWORDS,
    "open_batch(path, *, threads=None)\n--\n\n"
    "Open a batch folder (<name>.b): its runs in acquisition order, each opened on first use with "
    "threads (None: the machine's cores)."};

}  // namespace tarnwick_py
