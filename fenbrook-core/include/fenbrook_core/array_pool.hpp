// Memory that the peak arrays of a pass reuse.
//
// A pass assembles its spectra on worker threads, and their consumer drops them on its own thread
// (the Python thread that iterates, an Arrow consumer releasing a batch). With the general-purpose
// allocator every large array is then fresh memory from the system and its release gives it
// back: each spectrum costs page faults, and on several threads those faults and the releases wait
// for one another in the kernel. A pool keeps the arrays of the last few spectra and hands them to
// the next ones instead:
//
//   worker:    ArrayPool::Use binds the pool to the thread while it assembles; new_array<T>(n)
//              then takes a kept array that fits n (else allocates one) and sizes it n, zeros
//   consumer:  give(array) keeps it, freeing the oldest kept one beyond the bound; once the pool
//              is closed, it frees the array instead
//
// The arrays stay plain std::vectors: whatever holds one (a NumPy array over it, an Arrow buffer)
// keeps it alive as before, and one that outlives the pool is freed as usual. Small arrays are
// neither kept nor taken: the allocator serves them from memory it keeps anyway.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "fenbrook_core/types.hpp"

namespace fenbrook_core {

class ArrayPool {
public:
    // Arrays of each element type kept per thread of the pass, and bytes kept at most per thread.
    static constexpr std::size_t kArraysPerThread = 4;
    static constexpr std::size_t kBytesPerThread = std::size_t{32} << 20;
    // Arrays below this size are left to the allocator.
    static constexpr std::size_t kMinBytes = std::size_t{64} << 10;

    // A pool for a pass on `threads` threads (0 counts as 1).
    explicit ArrayPool(unsigned threads);
    ArrayPool(const ArrayPool&) = delete;
    ArrayPool& operator=(const ArrayPool&) = delete;

    // An array of n value-initialised elements, from the pool when it keeps one whose capacity
    // fits n (at most a quarter more), else newly allocated.
    template <class T>
    std::vector<T> take(std::size_t n);
    // Keeps the array's memory for a later take(), or frees it (small, closed, or over the bound).
    template <class T>
    void give(std::vector<T>&& array) noexcept;
    // A record's m/z and intensity arrays given back.
    void give(SpectrumRecord& record) noexcept;

    // Frees what is kept; arrays given afterwards are freed at once. Safe to call more than once.
    void close() noexcept;
    // The bytes of the arrays kept now.
    std::size_t kept_bytes() const;

    // Binds a pool (or none) to the calling thread while it lives: new_array takes from it.
    class Use {
    public:
        explicit Use(ArrayPool* pool) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        ArrayPool* previous_;
    };
    // The pool bound to the calling thread, or null.
    static ArrayPool* current() noexcept;

private:
    template <class T>
    struct Shelf {
        std::deque<std::vector<T>> arrays;  // oldest first
    };
    template <class T>
    Shelf<T>& shelf() noexcept;
    // Frees the oldest arrays until the bounds hold again; what is freed goes to `released`,
    // destroyed by the caller outside the lock.
    void trim(std::vector<std::vector<double>>& released_mz, std::vector<std::vector<float>>& released_intensity);

    const std::size_t max_arrays_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    Shelf<double> doubles_;
    Shelf<float> floats_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

// n value-initialised elements, from the pool bound to this thread when there is one (T: double or
// float).
template <class T>
std::vector<T> new_array(std::size_t n);

// A shared record whose arrays go back to `pool` (when not null) once the last owner lets go.
std::shared_ptr<const SpectrumRecord> share_record(SpectrumRecord record, std::shared_ptr<ArrayPool> pool);

}  // namespace fenbrook_core
