// Spectrum objects over shared, immutable records.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "fenbrook_core/types.hpp"

namespace tarnwick_py {

// Records are immutable once decoded, so spectra, their arrays and the RawReader share them.
using SharedRecord = std::shared_ptr<const fenbrook_core::SpectrumRecord>;

// A new Spectrum object sharing the record; NULL with an exception set on failure (the
// reference is then dropped).
PyObject* make_spectrum(SharedRecord record);

}  // namespace tarnwick_py
