/*
 * Turns the Python values of the filter keywords into a SpectrumFilters, with parse_filters as the
 * entry that handles the four keywords in turn. Each value is first tried as text: a str goes to
 * the library's own parser, and other types go on to the conversion of that keyword, if it has
 * one. The helpers share one convention: false means that a Python exception is set, true that the
 * call succeeded. Failures found here also get a note naming the keyword, so the caller can return
 * at once without adding anything.
 */
#include "filters.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "pyref.hpp"

namespace tarnwick_py {
namespace {

// The text of a str argument, or nothing (no exception) for another type.
bool as_text(PyObject* arg, std::optional<std::string>& out) {
    // Three outcomes share two return values: true with out filled for a str, true with out empty
    // for another type, and false with an exception set. Callers must test the return value before
    // looking at out.
    out.reset();
    if (!PyUnicode_Check(arg)) return true;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!text) return false;
    // Copied with its length, so a NUL inside the str does not cut the text short.
    out.emplace(text, static_cast<std::size_t>(size));
    return true;
}

// Passes a parser's result on: its error message becomes the ValueError text, and out is assigned
// only on success.
template <class T>
bool from_text(const std::expected<T, std::string>& parsed, const char* name, T& out) {
    if (!parsed) {
        PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
        add_processing_note(name);
        return false;
    }
    out = *parsed;
    return true;
}

}  // namespace

bool arg_to_ms_level(PyObject* item, std::uint32_t& out) {
    std::uint64_t level = 0;
    if (!arg_to_u64(item, "ms_level", level)) return false;
    // Checked before the cast, which would otherwise wrap: 4294967296 would become level 0.
    if (level > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "ms_level is too large");
        add_processing_note("ms_level");
        return false;
    }
    out = static_cast<std::uint32_t>(level);
    return true;
}

namespace {

// Text must be tested first, because a str is itself iterable and "1-2" would otherwise be walked
// character by character.
bool parse_ms_levels(PyObject* arg, std::optional<fenbrook_core::MsLevels>& out) {
    std::optional<std::string> text;
    if (!as_text(arg, text)) return false;
    fenbrook_core::MsLevels levels;
    if (text) {
        if (!from_text(fenbrook_core::MsLevels::parse(*text), "ms_level", levels)) return false;
        out = std::move(levels);
        return true;
    }
    std::vector<fenbrook_core::MsLevels::Range> ranges;
    // A value with neither an index nor __iter__ also takes the single-level path, so that
    // arg_to_ms_level raises the error for it.
    if (PyIndex_Check(arg) || !PyObject_HasAttrString(arg, "__iter__")) {
        std::uint32_t level = 0;
        if (!arg_to_ms_level(arg, level)) return false;  // TypeError for a float and the like
        // A single level is a range with equal ends: 2 becomes {2, 2}, and the list [1, 3] becomes
        // {1, 1} and {3, 3} in the loop below.
        ranges.push_back({level, level});
    } else {
        PyRef iterator(PyObject_GetIter(arg));
        if (!iterator) {
            add_processing_note("ms_level");
            return false;
        }
        while (PyRef item{PyIter_Next(iterator.get())}) {
            std::uint32_t level = 0;
            if (!arg_to_ms_level(item.get(), level)) return false;
            ranges.push_back({level, level});
        }
        // PyIter_Next returns NULL both at the end and on an error; only the pending exception
        // tells them apart.
        if (PyErr_Occurred()) return false;
    }
    out = fenbrook_core::MsLevels(std::move(ranges));
    return true;
}

bool optional_bound(PyObject* value, double none, double& out) {
    if (value == Py_None) {
        out = none;
        return true;
    }
    out = PyFloat_AsDouble(value);
    // -1.0 is a valid bound as well as the error value, so the exception is checked too.
    return !(out == -1.0 && PyErr_Occurred());
}

bool parse_choice(PyObject* arg, const char* name, auto parse, auto& out) {
    std::optional<std::string> text;
    if (!as_text(arg, text)) return false;
    if (!text) {
        PyErr_Format(PyExc_TypeError, "%s must be a str or None, not %.200s", name, Py_TYPE(arg)->tp_name);
        add_processing_note(name);
        return false;
    }
    typename std::remove_reference_t<decltype(out)>::value_type value{};
    if (!from_text(parse(*text), name, value)) return false;
    out = value;
    return true;
}

}  // namespace

bool parse_rt_pair(PyObject* rt, fenbrook_core::TimeRange& out) {
    PyRef pair(PySequence_Fast(rt, "rt must be a (start, end) pair of seconds"));
    if (!pair || PySequence_Fast_GET_SIZE(pair.get()) != 2) {
        // When pair is NULL an exception is already set and must stay; only a wrong length needs
        // one raised here.
        if (pair) PyErr_SetString(PyExc_TypeError, "rt must be a (start, end) pair of seconds");
        add_processing_note("rt");
        return false;
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    // A None side becomes an infinity: (None, 120) gives start -inf and end 120.
    if (!optional_bound(PySequence_Fast_GET_ITEM(pair.get(), 0), -inf, out.start) ||
        !optional_bound(PySequence_Fast_GET_ITEM(pair.get(), 1), inf, out.end)) {
        add_processing_note("rt");
        return false;
    }
    return true;
}

// A NULL or None argument leaves its filter in out untouched. The keywords are handled in order
// and the first failure stops the rest, so after false out may already hold the earlier filters.
bool parse_filters(PyObject* ms_level, PyObject* rt, PyObject* polarity, PyObject* zero_samples,
                   fenbrook_core::SpectrumFilters& out) {
    if (ms_level && ms_level != Py_None && !parse_ms_levels(ms_level, out.ms_levels)) return false;
    if (rt && rt != Py_None) {
        std::optional<std::string> text;
        if (!as_text(rt, text)) return false;
        fenbrook_core::TimeRange range;
        if (text ? !from_text(fenbrook_core::TimeRange::parse(*text), "rt", range) : !parse_rt_pair(rt, range))
            return false;
        out.retention_time = range;
    }
    if (polarity && polarity != Py_None &&
        !parse_choice(polarity, "polarity", fenbrook_core::parse_polarity, out.polarity))
        return false;
    if (zero_samples && zero_samples != Py_None &&
        !parse_choice(zero_samples, "zero_samples", fenbrook_core::parse_zero_samples, out.zero_samples))
        return false;
    return true;
}

}  // namespace tarnwick_py
