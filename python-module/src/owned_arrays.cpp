// NumPy arrays that take over a vector the library filled, without copying it.
//
// A small internal object owns the vector and exports it through the buffer protocol (writable,
// format "d" or "q", one dimension); numpy.frombuffer wraps it and the array keeps it alive as
// its base, so that the values are never copied and their memory is freed with the last array
// that views them. The arrays behave as arrays of their own: writable, C-contiguous, reshaped to
// the shape asked for.
#include <cstdint>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include "arrays.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "pyref.hpp"

namespace tarnwick_py {
namespace {

struct OwnedBufferObject {
    PyObject_HEAD
    std::variant<std::vector<double>, std::vector<std::int64_t>> values;
    Py_ssize_t count;     // elements; also the buffer's shape
    Py_ssize_t itemsize;  // also the buffer's stride
};

PyTypeObject* g_owned_buffer_class = nullptr;  // borrowed; the module's exec step owns the type

OwnedBufferObject* as_owned(PyObject* self) { return reinterpret_cast<OwnedBufferObject*>(self); }

// An empty vector may have no storage; a buffer still needs a valid, aligned address.
alignas(double) char g_nothing[sizeof(double)] = {};

int owned_buffer_get(PyObject* self, Py_buffer* view, int flags) {
    OwnedBufferObject* b = as_owned(self);
    void* data = std::visit([](auto& v) -> void* { return v.data(); }, b->values);
    const bool floats = std::holds_alternative<std::vector<double>>(b->values);
    view->obj = Py_NewRef(self);
    view->buf = data && b->count ? data : g_nothing;
    view->len = b->count * b->itemsize;
    view->readonly = 0;
    view->itemsize = b->itemsize;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(floats ? "d" : "q") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &b->count : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &b->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void owned_buffer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    using Values = decltype(OwnedBufferObject::values);
    as_owned(self)->values.~Values();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot owned_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owned_buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(owned_buffer_get)},
    {0, nullptr},
};

PyType_Spec owned_buffer_spec = {
    "tarnwick._OwnedBuffer",
    sizeof(OwnedBufferObject),
    0,
    // Holds no Python object, so it takes no part in garbage collection.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    owned_buffer_slots,
};

template <class T>
PyObject* owned_array(std::vector<T>&& values, std::initializer_list<Py_ssize_t> shape, const char* caller) {
    if (!g_owned_buffer_class) return internal_failure("owned buffer type used before registration");
    PyRef frombuffer(numpy_attribute("frombuffer", caller));
    if (!frombuffer) return nullptr;
    PyRef buffer(g_owned_buffer_class->tp_alloc(g_owned_buffer_class, 0));
    if (!buffer) return nullptr;
    OwnedBufferObject* b = as_owned(buffer.get());
    b->count = static_cast<Py_ssize_t>(values.size());
    b->itemsize = sizeof(T);
    new (&b->values) decltype(OwnedBufferObject::values)(std::move(values));
    PyRef dtype(PyUnicode_FromString(std::is_same_v<T, double> ? "float64" : "int64"));
    PyRef array(dtype ? PyObject_CallFunctionObjArgs(frombuffer.get(), buffer.get(), dtype.get(), nullptr) : nullptr);
    if (!array || shape.size() == 1) return array.release();
    PyRef dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!dims) return nullptr;
    Py_ssize_t i = 0;
    for (const Py_ssize_t extent : shape) {
        PyObject* number = PyLong_FromSsize_t(extent);
        if (!number) return nullptr;
        PyTuple_SET_ITEM(dims.get(), i++, number);
    }
    PyRef reshape(PyObject_GetAttrString(array.get(), "reshape"));
    return reshape ? PyObject_CallOneArg(reshape.get(), dims.get()) : nullptr;
}

}  // namespace

PyObject* owned_buffer_type_create() {
    PyObject* type = PyType_FromSpec(&owned_buffer_spec);
    if (type) g_owned_buffer_class = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

PyObject* owned_float64_array(std::vector<double>&& values, std::initializer_list<Py_ssize_t> shape,
                              const char* caller) {
    return owned_array(std::move(values), shape, caller);
}

PyObject* owned_int64_array(std::vector<std::int64_t>&& values, const char* caller) {
    const auto n = static_cast<Py_ssize_t>(values.size());
    return owned_array(std::move(values), {n}, caller);
}

}  // namespace tarnwick_py
