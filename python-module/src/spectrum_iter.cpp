// iter_spectra(path) and SpectrumIter: spectra decoded by a producer thread and handed over one
// at a time through a channel of capacity one. The producer never touches Python; __next__
// releases the interpreter lock only while it waits for the next message, and emits the log
// records the producer sent before that message.
#include <unistd.h>

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "access.hpp"
#include "arguments.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "log_bridge.hpp"
#include "pyref.hpp"
#include "spectrum.hpp"
#include "tarnwick/stream.hpp"

namespace tarnwick_py {
namespace {

namespace stream = tarnwick::stream;
using stream::StreamMsg;

struct SpectrumIterObject {
    PyObject_HEAD
    AccessCounter access;
    // Serialises receives; poisoned if a receive ever broke off half-way.
    stream::PoisonMutex<stream::StreamReceiver> receiver;
    // Kept only so the thread is detached when the iterator goes; never joined.
    stream::ThreadHandle handle;
    bool done;  // the stream has ended; touched only under the exclusive access
};

PyTypeObject* g_spectrum_iter_type = nullptr;  // borrowed; the module's exec step owns the type

SpectrumIterObject* as_iter(PyObject* self) { return reinterpret_cast<SpectrumIterObject*>(self); }

// What one wait produced: a message, or the text of a broken stream.
using Received = std::variant<StreamMsg, std::string>;

// Waits for the next message without the interpreter lock.
Received receive_detached(SpectrumIterObject* it) {
    Received result = std::string();
    detached([&] {
        auto guard = it->receiver.lock();
        if (!guard) {
            result = std::string("iterator mutex poisoned");
        } else if (auto message = (*guard)->recv()) {
            result = std::move(*message);
        } else {
            result = std::string("receiving on a closed channel");
        }
    });
    return result;
}

// The next spectrum, having emitted every log record that came before it; NULL with the
// exception set, or without one at the end of the stream.
PyObject* next_spectrum(SpectrumIterObject* it, LogBridge& bridge) {
    for (;;) {
        Received received = receive_detached(it);

        if (auto* failure = std::get_if<std::string>(&received)) {
            it->done = true;
            return runtime_error(*failure);
        }
        StreamMsg& message = std::get<StreamMsg>(received);
        if (auto* log = std::get_if<StreamMsg::Log>(&message.value)) {
            bridge.emit(log->level, log->target, log->message);
            // A logging call that raised ends this call; the stream goes on at the next.
            if (bridge.failed()) return nullptr;
            continue;
        }
        if (auto* record = std::get_if<StreamMsg::Record>(&message.value)) {
            if (!record->record) return internal_failure("stream record message without a record");
            // Out of memory here drops the record but leaves the stream going.
            return make_spectrum(SharedRecord(std::move(record->record)));
        }
        it->done = true;
        if (auto* failure = std::get_if<StreamMsg::Failure>(&message.value))
            return runtime_error(failure->message);
        return nullptr;  // Done
    }
}

// ---- Slots -----------------------------------------------------------------------------------

PyObject* iter_self(PyObject* self) {
    SharedAccess access(as_iter(self)->access);
    if (!access.ok()) return nullptr;
    return Py_NewRef(self);
}

// Returns the next Spectrum; NULL without an exception once the stream has ended.
PyObject* iter_next(PyObject* self) {
    PyRef keep(Py_NewRef(self));  // the object outlives the wait whatever other threads drop
    SpectrumIterObject* it = as_iter(self);
    // Taken before the interpreter lock is released: a second next() fails at once instead of
    // queueing behind this one.
    ExclusiveAccess access(it->access);
    if (!access.ok()) return nullptr;
    if (it->done) return nullptr;

    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        LogBridge bridge;  // also sets the threshold the producer logs by from now on
        if (!bridge.ok()) return nullptr;
        return bridge.finish(next_spectrum(it, bridge));
    });
}

// Never blocks: the receiver goes first, so the producer's next send fails and the detached
// thread ends on its own.
void iter_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    SpectrumIterObject* it = as_iter(self);
    it->receiver.~PoisonMutex();
    it->handle.~ThreadHandle();
    it->access.~AccessCounter();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

PyType_Spec iter_spec = {
    "builtins.SpectrumIter",
    sizeof(SpectrumIterObject),
    0,
    // Not subclassable and not constructible from Python: only iter_spectra creates iterators.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    iter_slots,
};

// ---- iter_spectra ----------------------------------------------------------------------------

PyObject* iter_spectra(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg = one_argument_fast("iter_spectra()", "path", args, nargs, kwnames);
    if (!arg) return nullptr;
    std::string path;
    if (!arg_to_utf8(arg, "path", path)) return nullptr;

    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!g_spectrum_iter_type) return internal_failure("SpectrumIter type used before registration");
        // The producer logs by the threshold of Python's configuration as it is now.
        LogBridge bridge;
        if (!bridge.ok()) return nullptr;
        auto [tx, rx] = stream::bounded_channel<StreamMsg>();
        auto handle = stream::start_producer(std::move(path), std::move(tx));
        if (!handle) return internal_failure(handle.error());
        // If no object can be made, rx and the handle go here: the producer's first send fails
        // and the detached thread ends.
        PyObject* self = g_spectrum_iter_type->tp_alloc(g_spectrum_iter_type, 0);
        if (!self) return nullptr;
        SpectrumIterObject* it = as_iter(self);
        new (&it->access) AccessCounter();
        new (&it->receiver) stream::PoisonMutex<stream::StreamReceiver>(std::move(rx));
        new (&it->handle) stream::ThreadHandle(std::move(*handle));
        it->done = false;
        return self;
    });
}

}  // namespace

PyObject* spectrum_iter_type_create() {
    PyObject* type = PyType_FromSpec(&iter_spec);
    if (type) g_spectrum_iter_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

PyMethodDef iter_spectra_method = {
    "iter_spectra", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(iter_spectra)),
    METH_FASTCALL | METH_KEYWORDS,
    "iter_spectra(path)\n--\n\nDecode spectra one at a time without buffering the whole "
    "acquisition."};

}  // namespace tarnwick_py
