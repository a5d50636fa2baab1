// Run.acquisition_info(): Contents.xml's facts, decoded, with the file's own texts, and the
// worklist of Worklist.xml, as Python values.
#include <optional>
#include <string>
#include <string_view>

#include "pyref.hpp"
#include "run_devices.hpp"
#include "tarnwick/devices/acquisition.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

namespace devices = tarnwick::devices;
using tarnwick::raw::folder_xml::SampleFields;

PyObject* optional_str(const std::optional<std::string>& text) { return optional_of(text, str_from); }
// Takes a view, so the text it points at must stay alive until the str is made.
PyObject* optional_name(const std::optional<std::string_view>& text) { return optional_of(text, str_from); }
PyObject* optional_int(const std::optional<int>& value) {
    return optional_of(value, [](int v) { return PyLong_FromLong(v); });
}

// Goes through a SampleFields list so that text_dict can build the result. A field without text is
// entered as "", so {("A", no text), ("B", "x")} becomes ("A", ""), ("B", "x"), and the caller
// can't tell a missing text from an empty one. Without contents the list stays empty.
PyObject* contents_dict(const std::optional<tarnwick::raw::metadata::Contents>& contents) {
    SampleFields fields;
    if (contents)
        for (const auto& [name, text] : contents->fields) fields.emplace_back(name, text.value_or(""));
    return text_dict(fields);
}

PyObject* worklist_dict(const tarnwick::raw::folder_xml::Worklist& w) {
    PyRef d(PyDict_New());
    // The chain stops at the first failure, so no further Python value is built while an exception
    // is pending. The null result then makes the dict_put in acquisition_dict's own chain the one
    // to fail.
    if (!d || !dict_put(d.get(), "version", optional_str(w.version)) ||
        !dict_put(d.get(), "parameters", text_dict(w.parameters)) ||
        !dict_put(d.get(), "attributes", list_of(w.attributes, text_dict)) ||
        !dict_put(d.get(), "rows", list_of(w.rows, text_dict)))
        return nullptr;
    return d.release();
}

PyObject* acquisition_dict(const devices::AcquisitionInfo& info) {
    // Without Contents.xml a default AcquisitionFacts stands in, so the chain below sets the same
    // twelve keys either way and callers needn't test for a key.
    const tarnwick::raw::metadata::AcquisitionFacts f =
        info.contents ? tarnwick::raw::metadata::acquisition_facts(*info.contents)
                      : tarnwick::raw::metadata::AcquisitionFacts{};
    PyRef d(PyDict_New());
    // A missing part shows differently by key: "contents" is still built by contents_dict from an
    // empty list, while "worklist" gets none().
    if (!d || !dict_put(d.get(), "acquired_time", optional_str(f.acquired_time)) ||
        !dict_put(d.get(), "status", optional_name(f.status)) ||
        !dict_put(d.get(), "status_code", optional_int(f.status_code)) ||
        !dict_put(d.get(), "instrument_name", optional_str(f.instrument_name)) ||
        !dict_put(d.get(), "measurement_type", optional_name(f.measurement_type)) ||
        !dict_put(d.get(), "measurement_type_code", optional_int(f.measurement_type_code)) ||
        !dict_put(d.get(), "separation_technique", optional_name(f.separation_technique)) ||
        !dict_put(d.get(), "separation_technique_code", optional_int(f.separation_technique_code)) ||
        !dict_put(d.get(), "total_run_duration_sec", optional_float(f.total_run_duration_sec)) ||
        !dict_put(d.get(), "acquisition_software_version", optional_str(f.acquisition_software_version)) ||
        !dict_put(d.get(), "contents", contents_dict(info.contents)) ||
        !dict_put(d.get(), "worklist", info.worklist ? worklist_dict(*info.worklist) : none()))
        return nullptr;
    return d.release();
}

}  // namespace

PyObject* run_acquisition_info(const tarnwick::Run& run) {
    // The lambda holds run by reference, so it must not outlive this call. acquisition_dict
    // creates Python objects and therefore needs the interpreter lock.
    return read_then_convert([&] { return devices::read_acquisition_info(run.reader()); }, acquisition_dict);
}

}  // namespace tarnwick_py
