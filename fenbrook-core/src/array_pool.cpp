#include "fenbrook_core/array_pool.hpp"

#include <algorithm>
#include <utility>

namespace fenbrook_core {
namespace {

thread_local ArrayPool* t_current = nullptr;

template <class T>
std::size_t bytes_of(const std::vector<T>& array) noexcept {
    return array.capacity() * sizeof(T);
}

// A kept array serves a request it holds with at most a quarter to spare: an array that a
// consumer keeps is then never much larger than its values.
bool fits(std::size_t capacity, std::size_t n) noexcept { return capacity >= n && capacity - n <= n / 4; }

}  // namespace

ArrayPool::ArrayPool(unsigned threads)
    : max_arrays_(kArraysPerThread * std::max(threads, 1u)), max_bytes_(kBytesPerThread * std::max(threads, 1u)) {}

template <>
ArrayPool::Shelf<double>& ArrayPool::shelf<double>() noexcept {
    return doubles_;
}
template <>
ArrayPool::Shelf<float>& ArrayPool::shelf<float>() noexcept {
    return floats_;
}

template <class T>
std::vector<T> ArrayPool::take(std::size_t n) {
    std::vector<T> array;
    if (n * sizeof(T) >= kMinBytes) {
        std::lock_guard lock(mutex_);
        auto& kept = shelf<T>().arrays;
        // The newest first: its memory is the most likely still in the caches.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            if (fits(it->capacity(), n)) {
                array = std::move(*it);
                kept.erase(std::next(it).base());
                bytes_ -= bytes_of(array);
                break;
            }
        }
    }
    array.resize(n);  // within the capacity of a kept array: no allocation
    return array;
}

template <class T>
void ArrayPool::give(std::vector<T>&& array) noexcept {
    std::vector<T> given = std::move(array);
    if (bytes_of(given) < kMinBytes) return;
    std::vector<std::vector<double>> released_mz;  // freed after the lock is let go
    std::vector<std::vector<float>> released_intensity;
    try {
        given.clear();
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const std::size_t bytes = bytes_of(given);
        shelf<T>().arrays.push_back(std::move(given));
        bytes_ += bytes;
        trim(released_mz, released_intensity);
    } catch (...) {
        // No room to keep it (std::bad_alloc): the array is simply freed.
    }
}

void ArrayPool::trim(std::vector<std::vector<double>>& released_mz,
                     std::vector<std::vector<float>>& released_intensity) {
    const auto drop_oldest = [this](auto& kept, auto& released) {
        bytes_ -= bytes_of(kept.front());
        released.push_back(std::move(kept.front()));
        kept.pop_front();
    };
    while (doubles_.arrays.size() > max_arrays_) drop_oldest(doubles_.arrays, released_mz);
    while (floats_.arrays.size() > max_arrays_) drop_oldest(floats_.arrays, released_intensity);
    while (bytes_ > max_bytes_) {
        // The larger shelf first: the m/z arrays are twice the intensities'.
        if (!doubles_.arrays.empty() && (floats_.arrays.empty() || doubles_.arrays.size() >= floats_.arrays.size()))
            drop_oldest(doubles_.arrays, released_mz);
        else
            drop_oldest(floats_.arrays, released_intensity);
    }
}

void ArrayPool::give(SpectrumRecord& record) noexcept {
    give(std::move(record.mz));
    give(std::move(record.intensity));
}

void ArrayPool::close() noexcept {
    std::deque<std::vector<double>> mz;
    std::deque<std::vector<float>> intensity;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        mz.swap(doubles_.arrays);
        intensity.swap(floats_.arrays);
        bytes_ = 0;
    }
}

std::size_t ArrayPool::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

ArrayPool::Use::Use(ArrayPool* pool) noexcept : previous_(t_current) { t_current = pool; }
ArrayPool::Use::~Use() { t_current = previous_; }

ArrayPool* ArrayPool::current() noexcept { return t_current; }

template std::vector<double> ArrayPool::take<double>(std::size_t);
template std::vector<float> ArrayPool::take<float>(std::size_t);
template void ArrayPool::give<double>(std::vector<double>&&) noexcept;
template void ArrayPool::give<float>(std::vector<float>&&) noexcept;

template <class T>
std::vector<T> new_array(std::size_t n) {
    if (ArrayPool* pool = t_current) return pool->take<T>(n);
    return std::vector<T>(n);
}

template std::vector<double> new_array<double>(std::size_t);
template std::vector<float> new_array<float>(std::size_t);

namespace {

// The record and the pool its arrays return to, in one allocation with the shared count.
struct PooledRecord {
    PooledRecord(SpectrumRecord r, std::shared_ptr<ArrayPool> p) noexcept : record(std::move(r)), pool(std::move(p)) {}
    PooledRecord(const PooledRecord&) = delete;
    PooledRecord& operator=(const PooledRecord&) = delete;
    ~PooledRecord() { pool->give(record); }

    SpectrumRecord record;
    std::shared_ptr<ArrayPool> pool;
};

}  // namespace

std::shared_ptr<const SpectrumRecord> share_record(SpectrumRecord record, std::shared_ptr<ArrayPool> pool) {
    if (!pool) return std::make_shared<const SpectrumRecord>(std::move(record));
    auto holder = std::make_shared<PooledRecord>(std::move(record), std::move(pool));
    return std::shared_ptr<const SpectrumRecord>(holder, &holder->record);
}

}  // namespace fenbrook_core
