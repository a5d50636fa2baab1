// Arrow export: Run.__arrow_c_stream__ and the ArrowSpectra class (made by Run.arrow), whose
// __arrow_c_stream__ starts a new stream on every call. The streams and batches are built below
// this layer (columnar/); here they are only wrapped in the capsules of the Arrow PyCapsule
// interface, whose destructors release what no consumer took.
#include <new>

#include "classes.hpp"
#include "columnar/run_stream.hpp"
#include "errors.hpp"
#include "pyref.hpp"
#include "run_common.hpp"
#include "tarnwick/text.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";
constexpr const char* kSchemaCapsule = "arrow_schema";

// ---- Capsules --------------------------------------------------------------------------------

void stream_capsule_destructor(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
    if (!stream) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    // Stops the stream's workers, which never wait for the interpreter.
    if (stream->release) stream->release(stream);
    delete stream;
}

void schema_capsule_destructor(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
    if (!schema) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (schema->release) schema->release(schema);
    delete schema;
}

// A capsule that owns a new, released struct; the struct is filled afterwards, so that nothing
// built can leak if making the capsule fails.
template <class Struct>
PyObject* new_capsule(const char* name, PyCapsule_Destructor destructor, Struct*& out) {
    auto* value = new Struct{};
    value->release = nullptr;
    PyObject* capsule = PyCapsule_New(value, name, destructor);
    if (!capsule) {
        delete value;
        return nullptr;
    }
    out = value;
    return capsule;
}

// The requested schema of the PyCapsule interface is a preference: the stream keeps its own
// types, but one that names other columns cannot be served and is refused.
bool check_requested_schema(PyObject* requested, columnar::Layout layout) {
    if (!requested || requested == Py_None) return true;
    if (!PyCapsule_IsValid(requested, kSchemaCapsule)) {
        PyErr_SetString(PyExc_TypeError, "requested_schema must be an 'arrow_schema' capsule or None");
        return false;
    }
    const auto* schema = static_cast<const ArrowSchema*>(PyCapsule_GetPointer(requested, kSchemaCapsule));
    const auto& fields = columnar::fields(layout);
    bool same = schema && schema->release && schema->n_children == static_cast<std::int64_t>(fields.size());
    for (std::size_t i = 0; same && i < fields.size(); ++i)
        same = schema->children[i]->name && fields[i].name == schema->children[i]->name;
    if (!same) {
        PyErr_SetString(PyExc_ValueError, "requested_schema does not have the columns of the stream");
        return false;
    }
    return true;
}

PyObject* stream_capsule(std::shared_ptr<const tarnwick::Run> run, std::vector<std::size_t> positions,
                         columnar::Layout layout, std::optional<tarnwick::CentroidMethod> centroid = std::nullopt,
                         const fenbrook_core::SpectrumFilters& filters = {}) {
    if (run->closed()) return closed_run_error();
    columnar::StreamSource source =
        columnar::run_source(std::move(run), std::move(positions), layout, centroid, filters);
    ArrowArrayStream* stream = nullptr;
    PyRef capsule(new_capsule(kStreamCapsule, stream_capsule_destructor, stream));
    if (!capsule) return nullptr;
    columnar::export_stream(std::move(source), columnar::StreamOptions{layout, {}, nullptr}, stream);
    return capsule.release();
}

// ---- ArrowSpectra ----------------------------------------------------------------------------

struct ArrowSpectraObject {
    PyObject_HEAD
    std::shared_ptr<const tarnwick::Run> run;
    std::vector<std::size_t> positions;
    columnar::Layout layout;
    std::optional<tarnwick::CentroidMethod> centroid;  // the spectra as stored when absent
    fenbrook_core::SpectrumFilters filters;           // those that chose the positions, and the zero samples
};

PyTypeObject* g_arrow_spectra_type = nullptr;  // borrowed; the module's exec step owns the type

ArrowSpectraObject* as_arrow(PyObject* self) { return reinterpret_cast<ArrowSpectraObject*>(self); }

PyObject* arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"requested_schema", nullptr};
    PyObject* requested = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(keywords),
                                     &requested))
        return nullptr;
    ArrowSpectraObject* a = as_arrow(self);
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!check_requested_schema(requested, a->layout)) return nullptr;
        return stream_capsule(a->run, a->positions, a->layout, a->centroid, a->filters);
    });
}

PyObject* arrow_c_schema(PyObject* self, PyObject*) {
    ArrowSpectraObject* a = as_arrow(self);
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ArrowSchema* schema = nullptr;
        PyRef capsule(new_capsule(kSchemaCapsule, schema_capsule_destructor, schema));
        if (!capsule) return nullptr;
        const std::string metadata = columnar::encode_metadata(
            {{columnar::kMetadataKey, columnar::run_description(*a->run, a->layout, a->centroid, a->filters)}});
        columnar::export_schema(columnar::fields(a->layout), metadata, schema);
        return capsule.release();
    });
}

PyObject* arrow_repr(PyObject* self) {
    ArrowSpectraObject* a = as_arrow(self);
    return guarded<PyObject*>(nullptr, [&] {
        const std::size_t n = a->positions.size();
        return str_from(tarnwick::cat("<tarnwick.ArrowSpectra of '", a->run->name(), "': ", n,
                                      n == 1 ? " spectrum, " : " spectra, ", columnar::layout_name(a->layout),
                                      " layout>"));
    });
}

PyObject* get_layout(PyObject* self, void*) { return str_from(columnar::layout_name(as_arrow(self)->layout)); }

Py_ssize_t arrow_length(PyObject* self) { return static_cast<Py_ssize_t>(as_arrow(self)->positions.size()); }

void arrow_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ArrowSpectraObject* a = as_arrow(self);
    a->run.~shared_ptr();
    a->positions.~vector();
    a->filters.~SpectrumFilters();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef arrow_methods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
     "A new Arrow C stream of the selected spectra, in a capsule (the Arrow PyCapsule interface)."},
    {"__arrow_c_schema__", arrow_c_schema, METH_NOARGS,
     "__arrow_c_schema__($self, /)\n--\n\nThe streams' schema, in a capsule."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef arrow_getset[] = {
    {"layout", get_layout, nullptr, const_cast<char*>("'spectra' (a row per spectrum) or 'points' (a row per point)."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot arrow_slots[] = {
    {Py_tp_doc, const_cast<char*>("Selected spectra of a Run for Arrow consumers (made by Run.arrow); every "
                                  "__arrow_c_stream__ call starts a new stream. len() is the number of "
                                  "spectra selected.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(arrow_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(arrow_repr)},
    {Py_mp_length, reinterpret_cast<void*>(arrow_length)},
    {Py_tp_methods, arrow_methods},
    {Py_tp_getset, arrow_getset},
    {0, nullptr},
};

PyType_Spec arrow_spec = {
    "tarnwick.ArrowSpectra",
    sizeof(ArrowSpectraObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    arrow_slots,
};

}  // namespace

PyObject* run_arrow_stream(std::shared_ptr<const tarnwick::Run> run, PyObject* requested_schema) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!check_requested_schema(requested_schema, columnar::Layout::Spectra)) return nullptr;
        const auto positions = run->select({});
        return stream_capsule(std::move(run), positions, columnar::Layout::Spectra);
    });
}

PyObject* make_arrow_spectra(std::shared_ptr<const tarnwick::Run> run, std::vector<std::size_t> positions,
                             columnar::Layout layout, std::optional<tarnwick::CentroidMethod> centroid,
                             const fenbrook_core::SpectrumFilters& filters) {
    if (!g_arrow_spectra_type) return internal_failure("ArrowSpectra type used before registration");
    PyObject* self = g_arrow_spectra_type->tp_alloc(g_arrow_spectra_type, 0);
    if (!self) return nullptr;
    ArrowSpectraObject* a = as_arrow(self);
    new (&a->run) std::shared_ptr<const tarnwick::Run>(std::move(run));
    new (&a->positions) std::vector<std::size_t>(std::move(positions));
    a->layout = layout;
    new (&a->centroid) std::optional<tarnwick::CentroidMethod>(centroid);
    new (&a->filters) fenbrook_core::SpectrumFilters(filters);
    return self;
}

PyObject* new_stream_capsule(ArrowArrayStream*& out) {
    return new_capsule(kStreamCapsule, stream_capsule_destructor, out);
}

PyObject* new_schema_capsule(ArrowSchema*& out) { return new_capsule(kSchemaCapsule, schema_capsule_destructor, out); }

bool is_schema_capsule(PyObject* object, const ArrowSchema*& out) {
    if (!PyCapsule_IsValid(object, kSchemaCapsule)) return false;
    out = static_cast<const ArrowSchema*>(PyCapsule_GetPointer(object, kSchemaCapsule));
    return out != nullptr;
}

PyObject* arrow_spectra_type_create() {
    PyObject* type = PyType_FromSpec(&arrow_spec);
    if (type) g_arrow_spectra_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace tarnwick_py
