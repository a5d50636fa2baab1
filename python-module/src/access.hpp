// The per-object access counter that every object of the module carries.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace tarnwick_py {

// Per-object counter: >0 shared accesses in progress, -1 one exclusive access, 0 free. A conflict
// is reported at once instead of blocking, so two threads on one object never wait on each other.
class AccessCounter {
public:
    bool try_shared() noexcept {
        std::intptr_t v = state_.load(std::memory_order_relaxed);
        do {
            if (v < 0) return false;
        } while (!state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
        return true;
    }
    void end_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() noexcept {
        std::intptr_t expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void end_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<std::intptr_t> state_{0};
};

// Scoped shared access; when it cannot be had, ok() is false and RuntimeError
// "Already mutably borrowed" is set.
class SharedAccess {
public:
    explicit SharedAccess(AccessCounter& counter) noexcept;
    ~SharedAccess() {
        if (counter_) counter_->end_shared();
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    bool ok() const noexcept { return counter_ != nullptr; }

private:
    AccessCounter* counter_;
};

// Scoped exclusive access; when it cannot be had, ok() is false and RuntimeError
// "Already borrowed" is set.
class ExclusiveAccess {
public:
    explicit ExclusiveAccess(AccessCounter& counter) noexcept;
    ~ExclusiveAccess() {
        if (counter_) counter_->end_exclusive();
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
    bool ok() const noexcept { return counter_ != nullptr; }

private:
    AccessCounter* counter_;
};

}  // namespace tarnwick_py
