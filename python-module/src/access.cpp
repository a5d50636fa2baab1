// The access guards' failures, in the texts the module has always given.
#include "access.hpp"

namespace tarnwick_py {

SharedAccess::SharedAccess(AccessCounter& counter) noexcept
    : counter_(counter.try_shared() ? &counter : nullptr) {
    if (!counter_) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
}

ExclusiveAccess::ExclusiveAccess(AccessCounter& counter) noexcept
    : counter_(counter.try_exclusive() ? &counter : nullptr) {
    if (!counter_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

}  // namespace tarnwick_py
