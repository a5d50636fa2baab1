// The parallel engine of whole-run passes: items 0..n-1 are worked on by a few threads and handed
// back in item order, with a bound on what is in flight.
//
//   chunks:   [0 1 2][3][4 5]...        consecutive items, sized by their weight
//   workers:  claim the next chunk while fewer than `window` chunks are claimed and not yet taken
//   consumer: next() hands out the items of the oldest chunk in order, waiting for it if need be
//
// Items of small weight (a scan of a few points) travel in chunks so that one hand-over serves
// many of them; a heavy item (a profile scan of 10^5 points) is a chunk of its own. With no worker
// threads, next() does the work itself on the calling thread, item by item.
//
// Nothing here knows what an item is: the caller's work function maps an item number (and the
// worker's number, for per-worker state such as an encoder) to a value.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fenbrook_core {

// Starts `body` on a new thread with the process's asynchronous signals blocked, so that signals
// reach the host's own threads and never interrupt a worker's reads. Throws std::system_error
// when no thread can be started.
std::thread start_worker_thread(std::function<void()> body);

// The number of processors this process may run on (its affinity), at least 1.
unsigned available_cores() noexcept;

struct PoolPlan {
    unsigned threads = 0;        // worker threads; 0 works on the consumer's thread
    std::size_t window = 0;      // chunks in flight at most (0: twice the threads, at least 2)
    std::uint64_t chunk_weight = 1;  // a chunk closes once its items weigh this much together
    std::size_t chunk_items = 1;     // ... or holds this many items
};

template <class T>
class OrderedPool {
public:
    using Work = std::function<T(std::size_t item, unsigned worker)>;

    // `weight(i)` sizes the chunks (empty: every item weighs 1). Workers start at once; if fewer
    // threads than asked can be started, the pool goes on with those it has (none: the consumer
    // works alone).
    OrderedPool(std::size_t items, PoolPlan plan, Work work,
                const std::function<std::uint64_t(std::size_t)>& weight = {})
        : work_(std::move(work)), items_(items) {
        plan_chunks(plan, weight);
        window_ = plan.window ? plan.window : std::max<std::size_t>(2, 2 * std::size_t{plan.threads});
        slots_.resize(window_);
        for (unsigned w = 0; w < plan.threads; ++w) {
            try {
                workers_.push_back(start_worker_thread([this, w] { run_worker(w); }));
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    // Stops the workers after the chunk each has in hand and waits for them.
    ~OrderedPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        claimable_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    std::size_t size() const noexcept { return items_; }
    std::size_t chunks() const noexcept { return chunk_count(); }
    unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()); }

    // Whether next() would return without waiting for a worker.
    bool ready() {
        if (held_next_ < held_.size() || delivered_ >= items_) return true;
        if (workers_.empty()) return false;
        std::lock_guard lock(mutex_);
        return slots_[taken_ % window_].ready;
    }

    // Waits until next() can return at once (call it without any lock the workers might need).
    void wait() {
        if (held_next_ < held_.size() || delivered_ >= items_ || workers_.empty()) return;
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return slots_[taken_ % window_].ready; });
    }

    // The next item's value, in item order; nullopt after the last. An exception thrown by the
    // work function for an item is thrown here, in that item's place.
    std::optional<T> next() {
        if (delivered_ >= items_) return std::nullopt;
        if (workers_.empty()) return work_(delivered_++, 0);
        if (held_next_ >= held_.size()) take_chunk();
        ++delivered_;
        typename Slot::Value& value = held_[held_next_++];
        if (value.failure) std::rethrow_exception(value.failure);
        return std::move(*value.value);
    }

private:
    struct Slot {
        struct Value {
            std::optional<T> value;
            std::exception_ptr failure;
        };
        std::vector<Value> values;
        bool ready = false;
    };

    void plan_chunks(const PoolPlan& plan, const std::function<std::uint64_t(std::size_t)>& weight) {
        chunk_starts_.push_back(0);
        std::uint64_t load = 0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < items_; ++i) {
            load += weight ? weight(i) : 1;
            ++count;
            if ((load >= plan.chunk_weight || count >= plan.chunk_items) && i + 1 < items_) {
                chunk_starts_.push_back(i + 1);
                load = 0;
                count = 0;
            }
        }
        if (items_ == 0) chunk_starts_.clear();
        chunk_starts_.push_back(items_);
    }

    std::size_t chunk_count() const noexcept { return chunk_starts_.size() - 1; }

    void run_worker(unsigned worker) {
        for (;;) {
            std::size_t chunk;
            {
                std::unique_lock lock(mutex_);
                claimable_.wait(lock, [&] {
                    return stopping_ || claimed_ >= chunk_count() || claimed_ < taken_ + window_;
                });
                if (stopping_ || claimed_ >= chunk_count()) return;
                chunk = claimed_++;
            }
            std::vector<typename Slot::Value> values(chunk_starts_[chunk + 1] - chunk_starts_[chunk]);
            for (std::size_t k = 0; k < values.size(); ++k) {
                try {
                    values[k].value.emplace(work_(chunk_starts_[chunk] + k, worker));
                } catch (...) {
                    values[k].failure = std::current_exception();
                }
            }
            {
                std::lock_guard lock(mutex_);
                Slot& slot = slots_[chunk % window_];
                slot.values = std::move(values);
                slot.ready = true;
            }
            finished_.notify_all();
        }
    }

    // Moves the oldest chunk into the consumer's hands and frees its slot for a worker.
    void take_chunk() {
        std::vector<typename Slot::Value> previous;  // released outside the lock
        {
            std::unique_lock lock(mutex_);
            finished_.wait(lock, [&] { return slots_[taken_ % window_].ready; });
            Slot& slot = slots_[taken_ % window_];
            previous = std::exchange(held_, std::move(slot.values));
            slot.values.clear();
            slot.ready = false;
            ++taken_;
        }
        held_next_ = 0;
        claimable_.notify_one();
    }

    Work work_;
    std::size_t items_;
    std::vector<std::size_t> chunk_starts_;  // chunk c is items [starts[c], starts[c+1])
    std::size_t window_ = 2;

    std::mutex mutex_;
    std::condition_variable claimable_;  // workers wait here for a chunk to claim
    std::condition_variable finished_;   // the consumer waits here for the oldest chunk
    std::vector<Slot> slots_;            // chunk c lives in slot c % window while in flight
    std::size_t claimed_ = 0;            // chunks claimed by workers
    std::size_t taken_ = 0;              // chunks taken by the consumer
    bool stopping_ = false;

    // The consumer's side, touched by the consumer only.
    std::vector<typename Slot::Value> held_;
    std::size_t held_next_ = 0;
    std::size_t delivered_ = 0;

    std::vector<std::thread> workers_;  // last: started once everything above exists
};

}  // namespace fenbrook_core
