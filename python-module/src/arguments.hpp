// Argument conversion in the interpreter's own manner and texts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

namespace tarnwick_py {

// The single parameter of a callable (RawReader.__new__(), RawReader.read_spectrum(),
// iter_spectra()), by position or keyword. On success returns a borrowed reference to the
// argument; otherwise NULL with the TypeError of the interpreter's argument texts set.
// `callable` is the name shown in messages, e.g. "iter_spectra()".
PyObject* one_argument(const char* callable, const char* name, PyObject* args, PyObject* kwargs);
PyObject* one_argument_fast(const char* callable, const char* name, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames);

// Converts a str argument to its UTF-8 bytes (embedded NULs kept). On failure returns false
// with the exception set and the note "while processing '{name}'" attached.
bool arg_to_utf8(PyObject* arg, const char* name, std::string& out);
// Converts an integer argument through the index protocol to an unsigned 64-bit value; the
// interpreter's TypeError / OverflowError carry the same note.
bool arg_to_u64(PyObject* arg, const char* name, std::uint64_t& out);

// A file-system path (str, bytes or os.PathLike) as the bytes the system takes (`out`) and as the
// text shown in reprs (`shown`: the str as given, else the bytes); the note "while processing
// 'path'" on failure.
bool arg_to_path(PyObject* arg, std::string& out, std::string& shown);
// The threads of a run's passes: None for the machine's cores (0), else an int from 1 to
// kMaxThreads (ValueError otherwise).
inline constexpr unsigned kMaxThreads = 1024;
bool arg_to_threads(PyObject* arg, unsigned& out);

// Attaches "while processing '{name}'" to the exception currently set.
void add_processing_note(const char* name) noexcept;

}  // namespace tarnwick_py
