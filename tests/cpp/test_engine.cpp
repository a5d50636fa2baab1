// The parallel engine: results in item order whatever the threads do, a bound on what is in
// flight, exceptions in their item's place, and a prompt stop when the consumer goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fenbrook_core/array_pool.hpp"
#include "fenbrook_core/ordered_pool.hpp"

namespace {

using fenbrook_core::ArrayPool;
using fenbrook_core::OrderedPool;
using fenbrook_core::PoolPlan;

// Names the four numbers that the tests pass by position. The window counts chunks, not items;
// tests that do not look at the bound pass 0 for it.
PoolPlan plan(unsigned threads, std::size_t window, std::uint64_t chunk_weight, std::size_t chunk_items) {
    PoolPlan p;
    p.threads = threads;
    p.window = window;
    p.chunk_weight = chunk_weight;
    p.chunk_items = chunk_items;
    return p;
}

// A work time that varies from item to item, so that later items often finish first.
void uneven_pause(std::size_t item) { std::this_thread::sleep_for(std::chrono::microseconds((item * 7919) % 300)); }

TEST(OrderedPool, HandsOutEveryItemInOrderWhateverTheThreadsDo) {
    // With 0 threads there are no workers and next() computes the item in the calling thread; the
    // results must be the same either way.
    for (const unsigned threads : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        std::atomic<std::size_t> calls{0};
        // The weights run 0, 1, 2, 3 and repeat, so chunks close after different numbers of items
        // and some items weigh nothing at all.
        OrderedPool<std::uint64_t> pool(
            300, plan(threads, 0, 3, 4),
            [&](std::size_t i, unsigned worker) {
                // Worker numbers start at 0 and stay below the thread count, so they can index
                // per-worker state. Without workers the caller counts as worker 0, hence the max
                // with 1.
                EXPECT_LT(worker, std::max(threads, 1u));
                ++calls;
                uneven_pause(i);
                return std::uint64_t{i} * i;
            },
            [](std::size_t i) { return std::uint64_t{i % 4}; });
        EXPECT_EQ(pool.threads(), threads);
        for (std::uint64_t i = 0; i < 300; ++i) {
            auto value = pool.next();
            ASSERT_TRUE(value);
            EXPECT_EQ(*value, i * i);
        }
        EXPECT_FALSE(pool.next());
        // Asked twice, since the end must last: another call after it neither blocks nor starts
        // over.
        EXPECT_FALSE(pool.next());
        // Together with the values above, exactly 300 calls mean that no item was computed twice
        // or skipped.
        EXPECT_EQ(calls.load(), 300u);
    }
}

TEST(OrderedPool, ChunksCloseAtTheirWeightOrTheirItemCount) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> weights;
        std::uint64_t chunk_weight;
        std::size_t chunk_items;
        std::size_t chunks;
    };
    const Case cases[] = {
        {"no items", {}, 10, 5, 0},
        {"one heavy item each", {50, 50, 50}, 10, 5, 3},
        {"light items fill a chunk by weight", {3, 3, 3, 3, 3, 3, 3}, 10, 100, 2},  // 4 + 3
        {"light items fill a chunk by count", {1, 1, 1, 1, 1, 1, 1}, 100, 3, 3},    // 3 + 3 + 1
        {"a heavy item closes the light ones before it", {1, 1, 20, 1}, 10, 100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderedPool<int> pool(c.weights.size(), plan(2, 0, c.chunk_weight, c.chunk_items),
                              [](std::size_t, unsigned) { return 0; },
                              [&](std::size_t i) { return c.weights[i]; });
        // The chunks are laid out in the constructor, before any next(). The item that takes a
        // chunk past its weight stays in it: weights of 3 add up to 3, 6, 9, 12 and close at the
        // fourth, and 1 + 1 + 20 is one chunk with the last 1 alone in the next.
        EXPECT_EQ(pool.chunks(), c.chunks);
        std::size_t items = 0;
        while (pool.next()) ++items;
        // However the items are cut into chunks, none may be lost at a boundary, and no items at
        // all must end at once.
        EXPECT_EQ(items, c.weights.size());
    }
}

TEST(OrderedPool, KeepsAtMostItsWindowOfChunksInFlight) {
    constexpr std::size_t kWindow = 2, kChunkItems = 3;
    std::atomic<std::size_t> started{0};
    std::size_t taken = 0, most_ahead = 0;
    // The item limit caps a chunk at 3 items whatever they weigh, which is what lets the bound
    // below be counted in items.
    OrderedPool<std::size_t> pool(200, plan(4, kWindow, 1000, kChunkItems), [&](std::size_t i, unsigned) {
        ++started;
        return i;
    });
    while (auto value = pool.next()) {
        ++taken;
        // A slow consumer: the workers run as far ahead as they may.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // An item is started before it is handed out, so started is never below taken and the
        // unsigned difference cannot wrap.
        most_ahead = std::max(most_ahead, started.load() - taken);
    }
    EXPECT_EQ(taken, 200u);
    // The chunks the workers hold and the one the consumer is taking items from.
    EXPECT_LE(most_ahead, (kWindow + 1) * kChunkItems);
    EXPECT_GE(most_ahead, kChunkItems);  // they did run ahead
}

TEST(OrderedPool, AnExceptionArrivesInItsItemsPlaceAndTheRestFollow) {
    for (const unsigned threads : {0u, 3u}) {
        SCOPED_TRACE(threads);
        // Items 3, 10, 17, 24, 31 and 38 throw. Item 3 has item 4 right behind it, so a failure
        // must not drop the rest of its chunk.
        OrderedPool<std::size_t> pool(40, plan(threads, 0, 5, 5), [](std::size_t i, unsigned) {
            uneven_pause(i);
            if (i % 7 == 3) throw std::runtime_error("item " + std::to_string(i));
            return i;
        });
        for (std::size_t i = 0; i < 40; ++i) {
            if (i % 7 == 3) {
                try {
                    // The exception leaves next() in the consumer's thread, also when a worker
                    // raised it. It uses up the item's place, so the following call gives item i +
                    // 1 and not the same failure again.
                    pool.next();
                    ADD_FAILURE() << "no exception at " << i;
                } catch (const std::runtime_error& e) {
                    // The text carries the item number, so an exception delivered in another
                    // item's place would be noticed.
                    EXPECT_EQ(std::string(e.what()), "item " + std::to_string(i));
                }
            } else {
                EXPECT_EQ(pool.next(), std::optional<std::size_t>(i));
            }
        }
        EXPECT_FALSE(pool.next());
    }
}

TEST(OrderedPool, ADepartingConsumerStopsTheWorkersWithinTheWindow) {
    constexpr std::size_t kWindow = 4;
    // Declared outside the block so that it outlives the pool: the workers count into it until the
    // destructor has joined them, and it is read after that.
    std::atomic<std::size_t> calls{0};
    {
        OrderedPool<std::size_t> pool(100000, plan(3, kWindow, 1, 1), [&](std::size_t i, unsigned) {
            ++calls;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            return i;
        });
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.next());
        // The destructor waits only for the items in the workers' hands.
    }
    // At most 10 of the 100000 items: 3 taken, 4 in the window of one-item chunks and 3 more, one
    // for each worker. Working through the rest would take seconds.
    EXPECT_LE(calls.load(), 3 + kWindow + 3);
}

TEST(OrderedPool, ReadyAndWaitLetTheConsumerWaitOnItsOwnTerms) {
    for (const unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(threads);
        OrderedPool<std::size_t> pool(10, plan(threads, 0, 1, 1), [](std::size_t i, unsigned) { return i; });
        for (std::size_t i = 0; i < 10; ++i) {
            // Must return with 0 threads as well: no worker would ever wake the consumer, so a
            // wait for one would hang here.
            pool.wait();
            // Without workers the consumer does the work in next() itself: never "ready".
            if (threads) {
                // Nobody else takes items, so what wait() saw still holds at this point.
                EXPECT_TRUE(pool.ready());
            }
            EXPECT_EQ(pool.next(), std::optional<std::size_t>(i));
        }
        EXPECT_TRUE(pool.ready());  // the end needs no waiting
        EXPECT_FALSE(pool.next());
    }
}

// ---- The memory that spectra reuse -------------------------------------------------------------

// Enough elements to be kept (ArrayPool::kMinBytes of doubles, and more).
constexpr std::size_t kLarge = ArrayPool::kMinBytes / sizeof(double) * 2;

bool all_zero(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

TEST(ArrayPool, AGivenArrayServesTheNextRequestItFitsWithItsValuesZeroed) {
    struct Case {
        const char* name;
        std::size_t request;
        bool reused;
    };
    // A kept array serves a request only if it is large enough and not much too large. The second
    // case asks for a fifth less, within the quarter allowed; the third asks for half, which would
    // leave too much of the array idle.
    const Case cases[] = {
        {"the same size", kLarge, true},
        {"a quarter smaller", kLarge - kLarge / 5, true},
        {"more than a quarter smaller", kLarge / 2, false},
        {"one more", kLarge + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayPool pool(1);
        // Filled with 1.5, so that the zero check below fails if the pool hands the old values out
        // again.
        std::vector<double> given(kLarge, 1.5);
        // Moving a vector keeps its buffer, so the address tells whether the same memory comes
        // back.
        const double* memory = given.data();
        pool.give(std::move(given));
        EXPECT_EQ(pool.kept_bytes(), kLarge * sizeof(double));
        const std::vector<double> taken = pool.take<double>(c.request);
        EXPECT_EQ(taken.size(), c.request);
        EXPECT_TRUE(all_zero(taken));
        EXPECT_EQ(taken.data() == memory, c.reused);
    }
}

TEST(ArrayPool, KeepsAFewArraysAThreadTheNewestFirstAndNothingSmall) {
    ArrayPool pool(1);
    pool.give(std::vector<double>(100));  // small: left to the allocator
    pool.give(std::vector<float>(100));
    EXPECT_EQ(pool.kept_bytes(), 0u);
    std::vector<const double*> given;
    // The pool is made for one thread, so its limit is kArraysPerThread and the last two arrays go
    // over it.
    for (std::size_t i = 0; i < ArrayPool::kArraysPerThread + 2; ++i) {
        std::vector<double> array(kLarge);
        given.push_back(array.data());
        pool.give(std::move(array));
    }
    EXPECT_EQ(pool.kept_bytes(), ArrayPool::kArraysPerThread * kLarge * sizeof(double));
    // The newest come back first; the two oldest were freed.
    for (std::size_t i = 0; i < ArrayPool::kArraysPerThread; ++i)
        EXPECT_EQ(pool.take<double>(kLarge).data(), given[given.size() - 1 - i]) << i;
    // Each taken array was a temporary and went back to the allocator. Only give() returns memory
    // to the pool; destroying a vector does not.
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(ArrayPool, ClosingFreesWhatItKeepsAndWhatComesBackLater) {
    ArrayPool pool(2);
    pool.give(std::vector<double>(kLarge));
    pool.give(std::vector<float>(kLarge));
    EXPECT_GT(pool.kept_bytes(), 0u);
    pool.close();
    EXPECT_EQ(pool.kept_bytes(), 0u);
    // Giving to a closed pool is allowed and simply frees the array, so late owners need not know
    // that it has closed.
    pool.give(std::vector<double>(kLarge));
    EXPECT_EQ(pool.kept_bytes(), 0u);
    EXPECT_EQ(pool.take<double>(kLarge).size(), kLarge);  // still serves, from the allocator
}

TEST(ArrayPool, NewArraysComeFromThePoolBoundToTheThread) {
    ArrayPool pool(1);
    std::vector<double> given(kLarge);
    const double* memory = given.data();
    EXPECT_EQ(ArrayPool::current(), nullptr);
    {
        // Binds the pool to this thread until the end of the scope, then puts back whatever was
        // bound before.
        const ArrayPool::Use use(&pool);
        EXPECT_EQ(ArrayPool::current(), &pool);
        pool.give(std::move(given));
        {
            const ArrayPool::Use none(nullptr);
            // A null binding hides the outer pool. That pool still holds the given array, so the
            // allocator cannot return the same address by chance.
            EXPECT_NE(fenbrook_core::new_array<double>(kLarge).data(), memory);
        }
        // The inner scope has ended and the outer binding is back, so the request now reaches the
        // kept array.
        EXPECT_EQ(fenbrook_core::new_array<double>(kLarge).data(), memory);
    }
    EXPECT_EQ(ArrayPool::current(), nullptr);
}

TEST(ArrayPool, ASharedRecordGivesItsArraysBackWhenItsLastOwnerGoesEvenAfterThePool) {
    auto pool = std::make_shared<ArrayPool>(1);
    fenbrook_core::SpectrumRecord record;
    record.mz.assign(kLarge, 1.0);
    record.intensity.assign(kLarge, 2.0f);
    const double* mz = record.mz.data();
    // The record is moved in, so the shared one has the same buffers; the address check below
    // would fail on a copy.
    auto shared = fenbrook_core::share_record(std::move(record), pool);
    auto second = shared;
    EXPECT_EQ(shared->mz.data(), mz);
    shared.reset();
    EXPECT_EQ(pool->kept_bytes(), 0u);  // still owned
    second.reset();
    // Both arrays come back at once, the doubles and the floats, each counted in bytes.
    EXPECT_EQ(pool->kept_bytes(), kLarge * (sizeof(double) + sizeof(float)));
    EXPECT_EQ(pool->take<double>(kLarge).data(), mz);

    // A record that outlives its pool's owner and closing: its arrays stay valid, then are freed.
    fenbrook_core::SpectrumRecord late;
    late.mz.assign(kLarge, 3.0);
    auto kept = fenbrook_core::share_record(std::move(late), pool);
    pool->close();
    // Drops the test's own pointer while a record is still out, so releasing that record must not
    // rely on the caller to keep the pool alive.
    pool.reset();
    EXPECT_EQ(kept->mz.back(), 3.0);
    kept.reset();
    // Without a pool, a plain shared record.
    EXPECT_EQ(fenbrook_core::share_record(fenbrook_core::SpectrumRecord{}, nullptr)->mz.size(), 0u);
}

TEST(ArrayPool, ManyThreadsTakeAndGiveAtOnce) {
    ArrayPool pool(4);
    // The threads only raise this flag; it is checked once they have all been joined.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        // The rest is by reference and outlives them through the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The sizes cycle through kLarge, kLarge + 1 and kLarge + 2, so a kept array is
                // sometimes an element or two short and must then be passed over.
                std::vector<double> mz = pool.take<double>(kLarge + static_cast<std::size_t>((i + t) % 3));
                std::vector<float> intensity = pool.take<float>(kLarge);
                if (!all_zero(mz)) wrong = true;
                // Threads 1 to 3 leave non-zero values behind, so an array handed out without
                // zeroing, or to two threads at once, can show up in the check above.
                std::fill(mz.begin(), mz.end(), static_cast<double>(t));
                pool.give(std::move(mz));
                pool.give(std::move(intensity));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrong.load());
    // The limit is 4 * kArraysPerThread arrays of each type. The second term covers the double
    // arrays that are up to 2 elements longer than kLarge.
    EXPECT_LE(pool.kept_bytes(), 4 * ArrayPool::kArraysPerThread * kLarge * (sizeof(double) + sizeof(float)) +
                                     4 * ArrayPool::kArraysPerThread * 2 * sizeof(double));
}

}  // namespace
