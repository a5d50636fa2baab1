// The Spectrum class: one SpectrumRecord behind read-only properties. Every access builds fresh
// Python values from the record; nothing is cached, so the object never changes. The record is
// immutable and shared (with the RawReader that decoded it and with the arrays over its peaks).
#include <cmath>
#include <cstdio>
#include <new>

#include "access.hpp"
#include "arrays.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "pyref.hpp"
#include "spectrum.hpp"
#include "tarnwick/text.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

using fenbrook_core::SpectrumRecord;

struct SpectrumObject {
    PyObject_HEAD
    AccessCounter access;
    SharedRecord record;  // never null
};

PyTypeObject* g_spectrum_type = nullptr;  // borrowed; the module's exec step owns the type

SpectrumObject* as_spectrum(PyObject* self) { return reinterpret_cast<SpectrumObject*>(self); }

// ---- Property values -------------------------------------------------------------------------

PyObject* u32(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* i32(std::int32_t v) { return PyLong_FromLong(v); }
PyObject* text(const std::string& v) { return str_from(v); }

PyObject* precursor_dict(const fenbrook_core::Precursor& p) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    if (!dict_put(d, "target_mz", optional_float(p.target_mz)) ||
        !dict_put(d, "selected_mz", optional_float(p.selected_mz)) ||
        !dict_put(d, "isolation_width", optional_float(p.isolation_width)) ||
        !dict_put(d, "charge", optional_of(p.charge, i32)) ||
        !dict_put(d, "intensity", optional_float(p.intensity)) ||
        !dict_put(d, "collision_energy", optional_float(p.collision_energy)) ||
        !dict_put(d, "ce_is_nce", PyBool_FromLong(p.ce_is_nce)) ||
        !dict_put(d, "precursor_native_id", optional_of(p.precursor_native_id, text)) ||
        !dict_put(d, "activation", optional_of(p.activation, activation_str)) ||
        !dict_put(d, "analyzer", optional_of(p.analyzer, analyzer_str)) ||
        !dict_put(d, "ccs", optional_float(p.ccs)))
        return nullptr;
    return dict.release();
}

PyObject* get_index(const SpectrumRecord& r) { return PyLong_FromSize_t(r.index); }
PyObject* get_scan_number(const SpectrumRecord& r) { return u32(r.scan_number); }
PyObject* get_native_id(const SpectrumRecord& r) { return str_from(r.native_id); }
PyObject* get_ms_level(const SpectrumRecord& r) { return u32(r.ms_level); }
PyObject* get_polarity(const SpectrumRecord& r) { return optional_of(r.polarity, polarity_str); }
PyObject* get_scan_mode(const SpectrumRecord& r) { return optional_of(r.scan_mode, scan_mode_str); }
PyObject* get_analyzer(const SpectrumRecord& r) { return optional_of(r.analyzer, analyzer_str); }
PyObject* get_acquisition_event_id(const SpectrumRecord& r) {
    return optional_of(r.acquisition_event_id, u32);
}
PyObject* get_filter(const SpectrumRecord& r) { return optional_of(r.filter, text); }
PyObject* get_retention_time_sec(const SpectrumRecord& r) {
    return PyFloat_FromDouble(r.retention_time_sec);
}
PyObject* get_total_ion_current(const SpectrumRecord& r) {
    return PyFloat_FromDouble(SpectrumRecord::effective_tic(r));
}
PyObject* get_reported_total_ion_current(const SpectrumRecord& r) {
    return optional_float(r.reported_total_ion_current);
}
PyObject* get_base_peak_mz(const SpectrumRecord& r) {
    const auto peak = SpectrumRecord::effective_base_peak(r);
    return peak ? PyFloat_FromDouble(peak->first) : none();
}
PyObject* get_reported_base_peak_mz(const SpectrumRecord& r) {
    return optional_float(r.reported_base_peak_mz);
}
PyObject* get_base_peak_intensity(const SpectrumRecord& r) {
    const auto peak = SpectrumRecord::effective_base_peak(r);
    return peak ? PyFloat_FromDouble(peak->second) : none();
}
PyObject* get_reported_base_peak_intensity(const SpectrumRecord& r) {
    return optional_float(r.reported_base_peak_intensity);
}
PyObject* get_low_mz(const SpectrumRecord& r) { return optional_float(r.low_mz); }
PyObject* get_high_mz(const SpectrumRecord& r) { return optional_float(r.high_mz); }
PyObject* get_ion_injection_time_ms(const SpectrumRecord& r) {
    return optional_float(r.ion_injection_time_ms);
}
PyObject* get_inv_mobility(const SpectrumRecord& r) { return optional_float(r.inv_mobility); }
PyObject* get_faims_cv(const SpectrumRecord& r) { return optional_float(r.faims_cv); }
PyObject* get_precursor(const SpectrumRecord& r) { return optional_of(r.precursor, precursor_dict); }
PyObject* get_mz(const SpectrumRecord& r) { return float_list(r.mz.data(), r.mz.size()); }
PyObject* get_intensity(const SpectrumRecord& r) {
    return float_list(r.intensity.data(), r.intensity.size());
}
PyObject* get_inv_mobility_per_peak(const SpectrumRecord& r) {
    return optional_of(r.inv_mobility_per_peak, [](const std::vector<float>& v) {
        return float_list(v.data(), v.size());
    });
}
PyObject* get_extra(const SpectrumRecord& r) { return extra_dict(r.extra); }

// Every property takes a shared access (it never conflicts: nothing takes an exclusive one on a
// Spectrum) and converts under guard.
template <PyObject* (*Get)(const SpectrumRecord&)>
PyObject* property(PyObject* self, void*) {
    SpectrumObject* s = as_spectrum(self);
    SharedAccess access(s->access);
    if (!access.ok()) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return Get(*s->record); });
}

// The arrays view the shared record itself: no element is touched, and each array keeps the
// record alive on its own.
template <PeakAxis Axis>
PyObject* array_property(PyObject* self, void*) {
    SpectrumObject* s = as_spectrum(self);
    SharedAccess access(s->access);
    if (!access.ok()) return nullptr;
    return guarded<PyObject*>(nullptr, [&] {
        return peak_array(s->record, Axis,
                          Axis == PeakAxis::Mz ? "Spectrum.mz_array" : "Spectrum.intensity_array");
    });
}

#define TARNWICK_PROPERTY(name) \
    {#name, property<get_##name>, nullptr, nullptr, nullptr}

PyGetSetDef spectrum_getset[] = {
    TARNWICK_PROPERTY(index),
    TARNWICK_PROPERTY(scan_number),
    TARNWICK_PROPERTY(native_id),
    TARNWICK_PROPERTY(ms_level),
    TARNWICK_PROPERTY(polarity),
    TARNWICK_PROPERTY(scan_mode),
    TARNWICK_PROPERTY(analyzer),
    TARNWICK_PROPERTY(acquisition_event_id),
    TARNWICK_PROPERTY(filter),
    TARNWICK_PROPERTY(retention_time_sec),
    TARNWICK_PROPERTY(total_ion_current),
    TARNWICK_PROPERTY(reported_total_ion_current),
    TARNWICK_PROPERTY(base_peak_mz),
    TARNWICK_PROPERTY(reported_base_peak_mz),
    TARNWICK_PROPERTY(base_peak_intensity),
    TARNWICK_PROPERTY(reported_base_peak_intensity),
    TARNWICK_PROPERTY(low_mz),
    TARNWICK_PROPERTY(high_mz),
    TARNWICK_PROPERTY(ion_injection_time_ms),
    TARNWICK_PROPERTY(inv_mobility),
    TARNWICK_PROPERTY(faims_cv),
    TARNWICK_PROPERTY(precursor),
    TARNWICK_PROPERTY(mz),
    TARNWICK_PROPERTY(intensity),
    TARNWICK_PROPERTY(inv_mobility_per_peak),
    TARNWICK_PROPERTY(extra),
    // Additions after the record's own fields: NumPy views of the peaks.
    {"mz_array", array_property<PeakAxis::Mz>, nullptr,
     "The m/z values as a read-only float64 NumPy array over the spectrum's own memory.",
     nullptr},
    {"intensity_array", array_property<PeakAxis::Intensity>, nullptr,
     "The intensities as a read-only float32 NumPy array over the spectrum's own memory.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef TARNWICK_PROPERTY

// ---- Slots -----------------------------------------------------------------------------------

Py_ssize_t spectrum_length(PyObject* self) {
    SpectrumObject* s = as_spectrum(self);
    SharedAccess access(s->access);
    if (!access.ok()) return -1;
    return static_cast<Py_ssize_t>(s->record->mz.size());
}

// Two digits after the point, rounded from the exact double with ties to even (printf's own
// rounding); NaN of either sign reads NaN, infinities inf and -inf.
std::string rt_text(double rt) {
    if (std::isnan(rt)) return "NaN";
    if (std::isinf(rt)) return rt < 0 ? "-inf" : "inf";
    char buf[400];  // the widest double in %.2f needs 312 characters
    const int n = std::snprintf(buf, sizeof buf, "%.2f", rt);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

PyObject* spectrum_repr(PyObject* self) {
    SpectrumObject* s = as_spectrum(self);
    SharedAccess access(s->access);
    if (!access.ok()) return nullptr;
    return guarded<PyObject*>(nullptr, [&] {
        return str_from(tarnwick::cat("Spectrum(", s->record->mz.size(), " peaks, RT ",
                                      rt_text(s->record->retention_time_sec), "s)"));
    });
}

void spectrum_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    SpectrumObject* s = as_spectrum(self);
    s->record.~SharedRecord();
    s->access.~AccessCounter();
    type->tp_free(self);
    Py_DECREF(type);
}

const char spectrum_doc[] =
    "A complete vendor-neutral spectrum record. Peak arrays remain Python lists\n"
    "for compatibility with the original native binding.";

PyType_Slot spectrum_slots[] = {
    {Py_tp_doc, const_cast<char*>(spectrum_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(spectrum_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_nothing)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(spectrum_repr)},
    {Py_mp_length, reinterpret_cast<void*>(spectrum_length)},
    {Py_tp_getset, spectrum_getset},
    {0, nullptr},
};

PyType_Spec spectrum_spec = {
    "builtins.Spectrum",
    sizeof(SpectrumObject),
    0,
    // Not subclassable and not constructible from Python: only the module creates spectra.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    spectrum_slots,
};

}  // namespace

PyObject* spectrum_type_create() {
    PyObject* type = PyType_FromSpec(&spectrum_spec);
    if (type) g_spectrum_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

PyObject* make_spectrum(SharedRecord record) {
    if (!record) return internal_failure("Spectrum made without a record");
    if (!g_spectrum_type) return internal_failure("Spectrum type used before registration");
    PyObject* self = g_spectrum_type->tp_alloc(g_spectrum_type, 0);
    if (!self) return nullptr;
    SpectrumObject* s = as_spectrum(self);
    new (&s->access) AccessCounter();
    new (&s->record) SharedRecord(std::move(record));
    return self;
}

}  // namespace tarnwick_py
