// The RawReader class: opens a folder, decodes every spectrum at construction and answers from
// the opened reader and the decoded records. All methods hold the interpreter lock throughout;
// those that read the folder's files hand the reader's log records to Python's logging.
#include <filesystem>
#include <new>
#include <optional>
#include <vector>

#include "access.hpp"
#include "arguments.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "log_bridge.hpp"
#include "pyref.hpp"
#include "reader_values.hpp"
#include "spectrum.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

using fenbrook_core::SpectrumRecord;

struct RawReaderObject {
    PyObject_HEAD
    AccessCounter access;
    std::string path;                       // the argument exactly as given
    std::optional<tarnwick::Reader> reader;  // always set once constructed
    std::vector<SharedRecord> spectra;      // position i is scan index i; shared with spectra
};

RawReaderObject* as_reader(PyObject* self) { return reinterpret_cast<RawReaderObject*>(self); }

// ---- Construction ----------------------------------------------------------------------------

// The new object over the opened folder and all its spectra; NULL with the exception set.
PyObject* open_and_decode(PyTypeObject* type, std::string path) {
    // The bytes go in whole, embedded NULs included: Reader::open refuses such a path rather
    // than letting the system call cut it short.
    auto opened = tarnwick::Reader::open(std::filesystem::path(path));
    if (!opened) return raw_err(opened.error());

    std::vector<SharedRecord> spectra;
    {
        // Decoded on the machine's cores, each spectrum reported here in scan order (failures
        // and their log records as one thread would give them), the interpreter lock held
        // throughout. The pass borrows the reader: it ends before the reader is moved below.
        const tarnwick::ReaderPass pass(*opened);
        fenbrook_core::ParallelSpectra sequence(pass, fenbrook_core::available_cores());
        spectra.reserve(sequence.remaining());
        while (auto item = sequence.next()) {
            if (!*item) return core_err(item->error());
            spectra.push_back(std::make_shared<const SpectrumRecord>(std::move(**item)));
        }
    }

    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    RawReaderObject* r = as_reader(self);
    new (&r->access) AccessCounter();
    new (&r->path) std::string(std::move(path));
    new (&r->reader) std::optional<tarnwick::Reader>(std::move(*opened));
    new (&r->spectra) std::vector<SharedRecord>(std::move(spectra));
    return self;
}

PyObject* raw_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* arg = one_argument("RawReader.__new__()", "path", args, kwargs);
        if (!arg) return nullptr;
        std::string path;
        if (!arg_to_utf8(arg, "path", path)) return nullptr;
        LogBridge bridge;  // opening and decoding log what they skip or fall back on
        if (!bridge.ok()) return nullptr;
        return bridge.finish(open_and_decode(type, std::move(path)));
    });
}

void raw_reader_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    RawReaderObject* r = as_reader(self);
    // Released in the order of the fields: path, reader, spectra.
    r->path.~basic_string();
    r->reader.~optional();
    r->spectra.~vector();
    r->access.~AccessCounter();
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- Slots and the property ------------------------------------------------------------------

PyObject* raw_reader_repr(PyObject* self) {
    RawReaderObject* r = as_reader(self);
    SharedAccess access(r->access);
    if (!access.ok()) return nullptr;
    return guarded<PyObject*>(nullptr, [&] {
        // The path goes in verbatim: quotes and backslashes inside it are not escaped.
        return str_from(tarnwick::cat("RawReader('", r->path, "', ", r->spectra.size(), " scans)"));
    });
}

PyObject* get_scan_count(PyObject* self, void*) {
    RawReaderObject* r = as_reader(self);
    SharedAccess access(r->access);
    if (!access.ok()) return nullptr;
    return PyLong_FromSize_t(r->spectra.size());
}

// ---- Methods ---------------------------------------------------------------------------------

PyObject* read_spectrum(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    RawReaderObject* r = as_reader(self);
    PyObject* arg =
        one_argument_fast("RawReader.read_spectrum()", "scan_index", args, nargs, kwnames);
    if (!arg) return nullptr;
    SharedAccess access(r->access);
    if (!access.ok()) return nullptr;
    std::uint64_t index = 0;
    if (!arg_to_u64(arg, "scan_index", index)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (index >= r->spectra.size())
            return runtime_error(tarnwick::cat("scan ", index, " out of range"));
        // Shared, not copied: the record never changes, and every list is still built afresh.
        return make_spectrum(r->spectra[static_cast<std::size_t>(index)]);
    });
}

PyObject* run_info(PyObject* self, PyObject*) {
    RawReaderObject* r = as_reader(self);
    SharedAccess access(r->access);
    if (!access.ok()) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return run_info_dict(*r->reader); });
}

PyObject* device_info(PyObject* self, PyObject*) {
    RawReaderObject* r = as_reader(self);
    SharedAccess access(r->access);
    if (!access.ok()) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return device_info_value(*r->reader); });
}

PyObject* read_chromatograms(PyObject* self, PyObject*) {
    RawReaderObject* r = as_reader(self);
    ExclusiveAccess access(r->access);
    if (!access.ok()) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        LogBridge bridge;  // the folder is decoded again, so block failures may be logged
        if (!bridge.ok()) return nullptr;
        // Decoded on the machine's cores; the interpreter lock stays held, as for construction.
        auto sequence = r->reader->iter_chromatograms(fenbrook_core::available_cores());
        return bridge.finish(chromatogram_list(*sequence));
    });
}

const char* calibration_source_text(const std::optional<tarnwick::raw::TofCalibration>& cal) {
    if (!cal) return nullptr;
    switch (cal->source()) {
        case tarnwick::raw::CalibrationSource::MassCalRecord: return "mass_cal_record";
        case tarnwick::raw::CalibrationSource::DefaultMassCal: return "default_mass_cal";
    }
    return nullptr;
}

PyObject* scan_record_dict(const tarnwick::raw::ScanRecord& s,
                           const std::optional<tarnwick::raw::TofCalibration>* calibration) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    const char* source = calibration ? calibration_source_text(*calibration) : nullptr;
    if (!dict_put(d, "scan_id", PyLong_FromUnsignedLong(s.scan_id)) ||
        !dict_put(d, "retention_time_min", PyFloat_FromDouble(s.retention_time_min)) ||
        !dict_put(d, "ms_level", PyLong_FromUnsignedLong(s.ms_level)) ||
        !dict_put(d, "min_x", optional_float(s.min_x)) ||
        !dict_put(d, "max_x", optional_float(s.max_x)) ||
        !dict_put(d, "tic", optional_float(s.tic)) ||
        !dict_put(d, "base_peak_mz", optional_float(s.base_peak_mz)) ||
        !dict_put(d, "base_peak_intensity", optional_float(s.base_peak_intensity)) ||
        !dict_put(d, "calibration_id", optional_of(s.calibration_id, PyLong_FromLong)) ||
        !dict_put(d, "ion_polarity", PyLong_FromLong(s.ion_polarity)) ||
        !dict_put(d, "calibration_source", source ? PyUnicode_FromString(source) : none()) ||
        !dict_put(d, "mrm_channel_id", optional_of(s.mrm_channel_id, PyLong_FromUnsignedLong)) ||
        !dict_put(d, "target_mz", optional_float(s.target_mz)) ||
        !dict_put(d, "collision_energy", optional_float(s.collision_energy)) ||
        !dict_put(d, "profile_params", optional_of(s.profile_params, spectrum_params_dict)) ||
        !dict_put(d, "centroid_params", optional_of(s.centroid_params, spectrum_params_dict)))
        return nullptr;
    return dict.release();
}

PyObject* scan_index(PyObject* self, PyObject*) {
    RawReaderObject* r = as_reader(self);
    SharedAccess access(r->access);
    if (!access.ok()) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const tarnwick::raw::MSScan& msscan = r->reader->msscan();
        const auto& calibrations = r->reader->calibrations();
        PyRef records(PyList_New(static_cast<Py_ssize_t>(msscan.records.size())));
        if (!records) return nullptr;
        for (std::size_t i = 0; i < msscan.records.size(); ++i) {
            // The calibration at the same position; a shorter list means none.
            const auto* calibration = i < calibrations.size() ? &calibrations[i] : nullptr;
            PyObject* item = scan_record_dict(msscan.records[i], calibration);
            if (!item) return nullptr;
            PyList_SET_ITEM(records.get(), static_cast<Py_ssize_t>(i), item);
        }
        PyRef dict(PyDict_New());
        if (!dict ||
            !dict_put(dict.get(), "global_header_size",
                      PyLong_FromUnsignedLong(msscan.global_header_size)) ||
            !dict_put(dict.get(), "stride", PyLong_FromUnsignedLong(msscan.stride)) ||
            !dict_put(dict.get(), "records", records.release()) ||
            !dict_put(dict.get(), "record_layout",
                      PyUnicode_FromString(msscan.layout == tarnwick::raw::LayoutSource::Schema ? "schema"
                                                                                                  : "fixed")))
            return nullptr;
        return dict.release();
    });
}

// ---- Type ------------------------------------------------------------------------------------

PyMethodDef raw_reader_methods[] = {
    {"read_spectrum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_spectrum)),
     METH_FASTCALL | METH_KEYWORDS, "read_spectrum($self, scan_index)\n--\n\n"},
    {"run_info", run_info, METH_NOARGS, "run_info($self)\n--\n\n"},
    {"device_info", device_info, METH_NOARGS,
     "device_info($self)\n--\n\nInstrument name and model decoded from Devices.xml, when "
     "available."},
    {"read_chromatograms", read_chromatograms, METH_NOARGS, "read_chromatograms($self)\n--\n\n"},
    {"scan_index", scan_index, METH_NOARGS,
     "scan_index($self)\n--\n\nThe decoded MSScan.bin header and scan records."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef raw_reader_getset[] = {
    {"scan_count", get_scan_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot raw_reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("RawReader(path)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(raw_reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(raw_reader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(raw_reader_repr)},
    {Py_tp_methods, raw_reader_methods},
    {Py_tp_getset, raw_reader_getset},
    {0, nullptr},
};

PyType_Spec raw_reader_spec = {
    "builtins.RawReader",
    sizeof(RawReaderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    raw_reader_slots,
};

}  // namespace

PyObject* raw_reader_type_create() { return PyType_FromSpec(&raw_reader_spec); }

}  // namespace tarnwick_py
