// timed_lock_test: the lock taken for every byte keeps its holders apart, gives up on time,
// and is handed to a waiter even while another thread takes it again at once, time after time,
// as the drawing does for every byte of a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "timed_lock.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A count that only one holder at a time may change: a lost update shows two at once (and
// ThreadSanitizer reports the race).
TEST(TimedLock, KeepsItsHoldersApart) {
    TimedLock lock;
    long count = 0;
    constexpr int THREADS = 4, ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                // Half the takers are the timed ones, as an end and the window's present are.
                if (t % 2 == 0)
                    take_lock(&lock);
                else
                    ASSERT_TRUE(take_lock_within(&lock, 10000));
                long seen = count;
                if (i % 64 == 0) std::this_thread::yield();
                count = seen + 1;
                release_lock(&lock);
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(count, long(THREADS) * ROUNDS);
}

TEST(TimedLock, AWaiterGivesUpOnTimeAndTakesItOnceGivenBack) {
    TimedLock lock;
    take_lock(&lock);
    std::atomic<bool> taken{true};
    auto start = Clock::now();
    std::thread([&] { taken = take_lock_within(&lock, 50); }).join();
    EXPECT_FALSE(taken);
    EXPECT_GE(ms_since(start), 50);
    release_lock(&lock);
    std::thread([&] {
        taken = take_lock_within(&lock, 50);
        if (taken) release_lock(&lock);
    }).join();
    EXPECT_TRUE(taken);
    // A taker that gave up leaves nothing behind: the lock is taken at once as before.
    take_lock(&lock);
    release_lock(&lock);
}

// The drawing takes the lock for every byte, and takes it again as soon as it gives it back.
// A window's present or an end waiting meanwhile must get it at the next give-back, not only
// once the bytes stop: each such wait here ends within a fraction of its time limit.
TEST(TimedLock, AWaiterIsHandedTheLockWhileItsHolderTakesItAgainAtOnce) {
    TimedLock lock;
    std::atomic<bool> streaming{true};
    std::atomic<long> bytes{0};
    std::thread drawer([&] {
        while (streaming.load()) {
            take_lock(&lock);
            // About a byte's drawing.
            auto until = Clock::now() + std::chrono::microseconds(1);
            while (Clock::now() < until) {
            }
            bytes.fetch_add(1, std::memory_order_relaxed);
            release_lock(&lock);
        }
    });
    while (bytes.load() < 1000) std::this_thread::yield();
    constexpr int WAITS = 50, LIMIT_MS = 500;
    int taken = 0;
    int64_t longest_ms = 0;
    for (int wait = 0; wait < WAITS; ++wait) {
        auto start = Clock::now();
        if (take_lock_within(&lock, LIMIT_MS)) {
            ++taken;
            release_lock(&lock);
        }
        longest_ms = std::max(longest_ms, ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    streaming = false;
    drawer.join();
    EXPECT_EQ(taken, WAITS);
    EXPECT_LT(longest_ms, LIMIT_MS / 2);
    EXPECT_GT(bytes.load(), 1000);
}

}  // namespace
