// NumPy arrays over a spectrum's peaks without copying them.
//
// A small internal object exports one peak array of a shared record through the buffer protocol
// (read-only, format "d" or "f", one dimension) and holds the record while it lives;
// numpy.frombuffer wraps it, and the array keeps the exporter as its base. So the array views
// the record's own memory, outlives the Spectrum, the RawReader and the iterator, and cannot be
// written to. No NumPy header is needed at build time, and NumPy is imported only at the first
// array access.
#include <cstring>
#include <new>

#include "arrays.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "pyref.hpp"
#include "spectrum.hpp"

namespace tarnwick_py {
namespace {

struct PeakBufferObject {
    PyObject_HEAD
    SharedRecord owner;  // keeps `data` valid
    const void* data;
    Py_ssize_t count;     // elements; also the buffer's shape
    Py_ssize_t itemsize;  // also the buffer's stride
    const char* format;
};

PyTypeObject* g_peak_buffer_type = nullptr;  // borrowed; the module's exec step owns the type

PeakBufferObject* as_buffer(PyObject* self) { return reinterpret_cast<PeakBufferObject*>(self); }

// An empty vector may have no storage; a buffer still needs a valid, aligned address.
alignas(double) const char kNoPeaks[sizeof(double)] = {};

int peak_buffer_get(PyObject* self, Py_buffer* view, int flags) {
    PeakBufferObject* b = as_buffer(self);
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, "peak arrays are read-only");
        return -1;
    }
    view->obj = Py_NewRef(self);
    view->buf = const_cast<void*>(b->data);
    view->len = b->count * b->itemsize;
    view->readonly = 1;
    view->itemsize = b->itemsize;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(b->format) : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &b->count : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &b->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void peak_buffer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_buffer(self)->owner.~SharedRecord();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot peak_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(peak_buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(peak_buffer_get)},
    {0, nullptr},
};

PyType_Spec peak_buffer_spec = {
    "tarnwick._PeakBuffer",
    sizeof(PeakBufferObject),
    0,
    // Holds no Python object, so it takes no part in garbage collection.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    peak_buffer_slots,
};

PyObject* new_peak_buffer(const SharedRecord& record, PeakAxis axis) {
    if (!g_peak_buffer_type) return internal_failure("peak buffer type used before registration");
    PyObject* self = g_peak_buffer_type->tp_alloc(g_peak_buffer_type, 0);
    if (!self) return nullptr;
    PeakBufferObject* b = as_buffer(self);
    new (&b->owner) SharedRecord(record);
    const bool mz = axis == PeakAxis::Mz;
    const std::size_t n = mz ? record->mz.size() : record->intensity.size();
    const void* data = mz ? static_cast<const void*>(record->mz.data())
                          : static_cast<const void*>(record->intensity.data());
    b->data = data && n ? data : kNoPeaks;
    b->count = static_cast<Py_ssize_t>(n);
    b->itemsize = mz ? sizeof(double) : sizeof(float);
    b->format = mz ? "d" : "f";
    return self;
}

}  // namespace

PyObject* peak_buffer_type_create() {
    PyObject* type = PyType_FromSpec(&peak_buffer_spec);
    if (type) g_peak_buffer_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

// NumPy, importing it if need be. A failed import becomes an ImportError that names numpy and the
// caller, with the original failure as its cause.
PyObject* numpy_attribute(const char* attribute_name, const char* caller) {
    PyRef name(PyUnicode_InternFromString("numpy"));
    if (!name) return nullptr;
    PyRef numpy(PyImport_GetModule(name.get()));  // sys.modules only: the usual, fast case
    if (numpy.get() == Py_None) numpy = PyRef();   // a blocked import: let the import say so
    if (!numpy && !PyErr_Occurred()) numpy = PyRef(PyImport_Import(name.get()));
    if (!numpy) {
        PyObject* cause = take_exception();
        PyRef message(PyUnicode_FromFormat("%s needs numpy, which could not be imported", caller));
        if (message) PyErr_SetImportError(message.get(), name.get(), nullptr);
        PyObject* raised = take_exception();
        if (raised && cause) {
            PyException_SetCause(raised, Py_NewRef(cause));
            PyException_SetContext(raised, cause);
        } else {
            Py_XDECREF(cause);
        }
        restore_exception(raised);
        return nullptr;
    }
    PyRef attribute(PyUnicode_InternFromString(attribute_name));
    return attribute ? PyObject_GetAttr(numpy.get(), attribute.get()) : nullptr;
}

PyObject* numpy_array(const char* dtype, std::initializer_list<Py_ssize_t> shape, const void* data,
                      std::size_t bytes, const char* caller) {
    PyRef empty(numpy_attribute("empty", caller));
    if (!empty) return nullptr;
    PyRef dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!dims) return nullptr;
    Py_ssize_t i = 0;
    for (const Py_ssize_t extent : shape) {
        PyObject* number = PyLong_FromSsize_t(extent);
        if (!number) return nullptr;
        PyTuple_SET_ITEM(dims.get(), i++, number);
    }
    PyRef type(PyUnicode_FromString(dtype));
    PyRef array(type ? PyObject_CallFunctionObjArgs(empty.get(), dims.get(), type.get(), nullptr) : nullptr);
    if (!array) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    const bool fits = static_cast<std::size_t>(view.len) == bytes;
    if (fits && bytes) std::memcpy(view.buf, data, bytes);
    PyBuffer_Release(&view);
    if (!fits) return internal_failure("array size differs from its data");
    return array.release();
}

PyObject* peak_array(const SharedRecord& record, PeakAxis axis, const char* property) {
    PyRef frombuffer(numpy_attribute("frombuffer", property));
    if (!frombuffer) return nullptr;
    PyRef buffer(new_peak_buffer(record, axis));
    if (!buffer) return nullptr;
    // The dtype is the buffer's own: float64 for m/z, float32 for intensities.
    PyRef dtype(PyUnicode_FromString(axis == PeakAxis::Mz ? "float64" : "float32"));
    if (!dtype) return nullptr;
    return PyObject_CallFunctionObjArgs(frombuffer.get(), buffer.get(), dtype.get(), nullptr);
}

}  // namespace tarnwick_py
