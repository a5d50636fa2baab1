// The converter's filters as keywords: the Python values they take, checked and turned into the
// library's filters (fenbrook_core/filters.hpp), whose texts they also take as they are.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "fenbrook_core/filters.hpp"

namespace tarnwick_py {

// rt as a (start, end) pair of seconds, either None for no bound; closed. An end before the start
// selects nothing. TypeError "rt must be a (start, end) pair of seconds" for anything else.
bool parse_rt_pair(PyObject* rt, fenbrook_core::TimeRange& out);
// An MS level through the index protocol (TypeError, OverflowError, with the note of ms_level).
bool arg_to_ms_level(PyObject* arg, std::uint32_t& out);

// Each keyword may be None (no such filter) or a text of the command line's ("1-2", "60:120", "+",
// "keep-flanking"); besides, ms_level takes an int or an iterable of ints, rt a pair (parse_rt_pair)
// and polarity "positive" or "negative". A bad text raises ValueError with the text's message, a
// value of another type TypeError; either carries the note "while processing '{keyword}'".
bool parse_filters(PyObject* ms_level, PyObject* rt, PyObject* polarity, PyObject* zero_samples,
                   fenbrook_core::SpectrumFilters& out);

}  // namespace tarnwick_py
