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

#include "fenbrook_core/ordered_pool.hpp"

namespace {

using fenbrook_core::OrderedPool;
using fenbrook_core::PoolPlan;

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
    for (const unsigned threads : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        std::atomic<std::size_t> calls{0};
        OrderedPool<std::uint64_t> pool(
            300, plan(threads, 0, 3, 4),
            [&](std::size_t i, unsigned worker) {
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
        EXPECT_FALSE(pool.next());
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
        EXPECT_EQ(pool.chunks(), c.chunks);
        std::size_t items = 0;
        while (pool.next()) ++items;
        EXPECT_EQ(items, c.weights.size());
    }
}

TEST(OrderedPool, KeepsAtMostItsWindowOfChunksInFlight) {
    constexpr std::size_t kWindow = 2, kChunkItems = 3;
    std::atomic<std::size_t> started{0};
    std::size_t taken = 0, most_ahead = 0;
    OrderedPool<std::size_t> pool(200, plan(4, kWindow, 1000, kChunkItems), [&](std::size_t i, unsigned) {
        ++started;
        return i;
    });
    while (auto value = pool.next()) {
        ++taken;
        // A slow consumer: the workers run as far ahead as they may.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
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
        OrderedPool<std::size_t> pool(40, plan(threads, 0, 5, 5), [](std::size_t i, unsigned) {
            uneven_pause(i);
            if (i % 7 == 3) throw std::runtime_error("item " + std::to_string(i));
            return i;
        });
        for (std::size_t i = 0; i < 40; ++i) {
            if (i % 7 == 3) {
                try {
                    pool.next();
                    ADD_FAILURE() << "no exception at " << i;
                } catch (const std::runtime_error& e) {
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
    EXPECT_LE(calls.load(), 3 + kWindow + 3);
}

TEST(OrderedPool, ReadyAndWaitLetTheConsumerWaitOnItsOwnTerms) {
    for (const unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(threads);
        OrderedPool<std::size_t> pool(10, plan(threads, 0, 1, 1), [](std::size_t i, unsigned) { return i; });
        for (std::size_t i = 0; i < 10; ++i) {
            pool.wait();
            // Without workers the consumer does the work in next() itself: never "ready".
            if (threads) {
                EXPECT_TRUE(pool.ready());
            }
            EXPECT_EQ(pool.next(), std::optional<std::size_t>(i));
        }
        EXPECT_TRUE(pool.ready());  // the end needs no waiting
        EXPECT_FALSE(pool.next());
    }
}

}  // namespace
