// Run.device_arrow(table) and the DeviceTable class: the folder's signals or DAD spectra as an
// Arrow table (columnar/device_tables.hpp), read when device_arrow is called and held as built
// batches; every __arrow_c_stream__ call hands them out anew in a capsule.
#include <new>

#include "classes.hpp"
#include "columnar/device_tables.hpp"
#include "columnar/run_stream.hpp"
#include "errors.hpp"
#include "pyref.hpp"
#include "run_common.hpp"
#include "run_devices.hpp"
#include "tarnwick/devices/devices.hpp"
#include "tarnwick/text.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

struct DeviceTableObject {
    PyObject_HEAD
    columnar::DeviceTable table;
    std::string run_name;
    std::vector<columnar::ArrayParts> batches;
    std::size_t rows;
};

PyTypeObject* g_device_table_type = nullptr;  // borrowed; the module's exec step owns the type

DeviceTableObject* as_table(PyObject* self) { return reinterpret_cast<DeviceTableObject*>(self); }

// Under "tarnwick": {"run": name, "table": "signals" | "wavelength_spectra"}.
std::string metadata_of(const DeviceTableObject& t) {
    return columnar::encode_metadata(
        {{columnar::kMetadataKey, columnar::device_table_description(t.table, t.run_name)}});
}

PyObject* table_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"requested_schema", nullptr};
    PyObject* requested = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(keywords), &requested))
        return nullptr;
    DeviceTableObject* t = as_table(self);
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // A preference, as for the spectra: a schema that names other columns is refused.
        if (requested != Py_None) {
            const ArrowSchema* schema = nullptr;
            if (!is_schema_capsule(requested, schema)) {
                PyErr_SetString(PyExc_TypeError, "requested_schema must be an 'arrow_schema' capsule or None");
                return nullptr;
            }
            const auto& fields = columnar::device_fields(t->table);
            bool same = schema->release && schema->n_children == static_cast<std::int64_t>(fields.size());
            for (std::size_t i = 0; same && i < fields.size(); ++i)
                same = schema->children[i]->name && fields[i].name == schema->children[i]->name;
            if (!same) {
                PyErr_SetString(PyExc_ValueError, "requested_schema does not have the columns of the stream");
                return nullptr;
            }
        }
        ArrowArrayStream* stream = nullptr;
        PyRef capsule(new_stream_capsule(stream));
        if (!capsule) return nullptr;
        columnar::export_batches(t->table, metadata_of(*t), t->batches, stream);
        return capsule.release();
    });
}

PyObject* table_c_schema(PyObject* self, PyObject*) {
    DeviceTableObject* t = as_table(self);
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ArrowSchema* schema = nullptr;
        PyRef capsule(new_schema_capsule(schema));
        if (!capsule) return nullptr;
        columnar::export_schema(columnar::device_fields(t->table), metadata_of(*t), schema);
        return capsule.release();
    });
}

PyObject* table_repr(PyObject* self) {
    DeviceTableObject* t = as_table(self);
    return guarded<PyObject*>(nullptr, [&] {
        return str_from(tarnwick::cat("<tarnwick.DeviceTable ", columnar::device_table_name(t->table), " of '",
                                      t->run_name, "': ", t->rows, t->rows == 1 ? " row>" : " rows>"));
    });
}

PyObject* get_table(PyObject* self, void*) { return str_from(columnar::device_table_name(as_table(self)->table)); }

Py_ssize_t table_length(PyObject* self) { return static_cast<Py_ssize_t>(as_table(self)->rows); }

void table_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    DeviceTableObject* t = as_table(self);
    t->run_name.~basic_string();
    t->batches.~vector();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef table_methods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_c_stream)),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
     "A new Arrow C stream of the table, in a capsule (the Arrow PyCapsule interface)."},
    {"__arrow_c_schema__", table_c_schema, METH_NOARGS, "__arrow_c_schema__($self, /)\n--\n\nThe table's schema, in a capsule."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef table_getset[] = {
    {"table", get_table, nullptr, const_cast<char*>("'signals' or 'wavelength_spectra'."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>("A folder's signals or DAD spectra for Arrow consumers (made by Run.device_arrow); "
                                  "len() is its number of rows.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
    {Py_mp_length, reinterpret_cast<void*>(table_length)},
    {Py_tp_methods, table_methods},
    {Py_tp_getset, table_getset},
    {0, nullptr},
};

PyType_Spec table_spec = {
    "tarnwick.DeviceTable",
    sizeof(DeviceTableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    table_slots,
};

PyObject* new_table(columnar::DeviceTable table, const std::string& run_name, std::vector<columnar::ArrayParts> batches) {
    if (!g_device_table_type) return internal_failure("DeviceTable type used before registration");
    PyObject* self = g_device_table_type->tp_alloc(g_device_table_type, 0);
    if (!self) return nullptr;
    DeviceTableObject* t = as_table(self);
    t->table = table;
    new (&t->run_name) std::string(run_name);
    t->rows = columnar::row_count(batches);
    new (&t->batches) std::vector<columnar::ArrayParts>(std::move(batches));
    return self;
}

}  // namespace

PyObject* make_device_table(const tarnwick::Run& run, PyObject* name) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "table must be 'signals' or 'wavelength_spectra', not %.200s", Py_TYPE(name)->tp_name);
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) return nullptr;
    const auto table = columnar::device_table_named(std::string_view(text, static_cast<std::size_t>(size)));
    if (!table) {
        PyErr_Format(PyExc_ValueError, "table must be 'signals' or 'wavelength_spectra', not %R", name);
        return nullptr;
    }
    if (*table == columnar::DeviceTable::Signals)
        return read_then_convert(
            [&] { return columnar::signal_batches(tarnwick::devices::read_signals(run.reader()), run.name()); },
            [&](auto& batches) { return new_table(*table, run.name(), std::move(batches)); });
    return read_then_convert(
        [&] { return columnar::spectra_batches(tarnwick::devices::read_wavelength_spectra(run.reader()), run.name()); },
        [&](auto& batches) { return new_table(*table, run.name(), std::move(batches)); });
}

PyObject* device_table_type_create() {
    PyObject* type = PyType_FromSpec(&table_spec);
    if (type) g_device_table_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace tarnwick_py
