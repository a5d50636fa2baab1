// What a RawReader and a Run both answer from an opened reader: run metadata, the device, and the
// chromatograms as lists of dicts. New objects on every call.
#include <vector>

#include "reader_values.hpp"
#include "errors.hpp"
#include "pyref.hpp"
#include "tarnwick/reader.hpp"
#include "values.hpp"

namespace tarnwick_py {

PyObject* run_info_dict(const tarnwick::Reader& reader) {
    const fenbrook_core::RunMetadata meta = reader.run_metadata();
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    auto optional_text = [](const std::optional<std::string>& v) { return optional_of(v, str_from); };
    PyRef analyzers(PyList_New(static_cast<Py_ssize_t>(meta.analyzers.size())));
    if (!analyzers) return nullptr;
    for (std::size_t i = 0; i < meta.analyzers.size(); ++i) {
        PyObject* name = analyzer_str(meta.analyzers[i]);
        if (!name) return nullptr;
        PyList_SET_ITEM(analyzers.get(), static_cast<Py_ssize_t>(i), name);
    }
    if (!dict_put(d, "source_file_name", str_from(meta.source_file_name)) ||
        !dict_put(d, "source_file_format", cv_term_dict(meta.source_file_format)) ||
        !dict_put(d, "native_id_format", cv_term_dict(meta.native_id_format)) ||
        !dict_put(d, "instrument", cv_term_dict(meta.instrument)) ||
        !dict_put(d, "instrument_serial_number", optional_text(meta.instrument_serial_number)) ||
        !dict_put(d, "software_name", str_from(meta.software_name)) ||
        !dict_put(d, "software_version", str_from(meta.software_version)) ||
        !dict_put(d, "acquisition_software_name", optional_text(meta.acquisition_software_name)) ||
        !dict_put(d, "acquisition_software_version", optional_text(meta.acquisition_software_version)) ||
        !dict_put(d, "start_timestamp", optional_text(meta.start_timestamp)) ||
        !dict_put(d, "mobility_array_kind", optional_of(meta.mobility_array_kind, mobility_kind_str)) ||
        !dict_put(d, "analyzers", analyzers.release()) || !dict_put(d, "extra", extra_dict(meta.extra)))
        return nullptr;
    return dict.release();
}

PyObject* device_info_value(const tarnwick::Reader& reader) {
    const auto& device = reader.device_info();
    if (!device) return none();
    PyRef dict(PyDict_New());
    if (!dict || !dict_put(dict.get(), "name", str_from(device->name)) ||
        !dict_put(dict.get(), "model", str_from(device->model)))
        return nullptr;
    return dict.release();
}

namespace {

PyObject* chromatogram_dict(const fenbrook_core::ChromatogramRecord& c) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    if (!dict_put(d, "index", PyLong_FromSize_t(c.index)) || !dict_put(d, "id", str_from(c.id)) ||
        !dict_put(d, "chromatogram_type", optional_of(c.chromatogram_type, cv_term_dict)) ||
        !dict_put(d, "precursor_mz", optional_float(c.precursor_mz)) ||
        !dict_put(d, "product_mz", optional_float(c.product_mz)) ||
        !dict_put(d, "time_sec", float_list(c.time_sec.data(), c.time_sec.size())) ||
        !dict_put(d, "intensity", float_list(c.intensity.data(), c.intensity.size())))
        return nullptr;
    return dict.release();
}

}  // namespace

// All records come first (the first error discards them), then the list at its final size.
PyObject* chromatogram_list(fenbrook_core::ChromatogramSequence& sequence) {
    std::vector<fenbrook_core::ChromatogramRecord> records;
    records.reserve(sequence.remaining());
    while (auto item = sequence.next()) {
        if (!*item) return core_err(item->error());
        records.push_back(std::move(**item));
    }
    PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyObject* item = chromatogram_dict(records[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace tarnwick_py
