// byte_queue_test: every byte handed to the showing thread is shown, once and in order,
// whichever of the two threads is faster, and wait_until_shown returns only once it has.
// A wake-up lost between the two threads leaves one of them asleep: the test then hangs
// until its time limit. On exactly two CPUs the two threads keep one each; on any other
// number neither is pinned.
#ifdef __linux__
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "byte_queue.h"

namespace {

std::mutex seen_lock;
std::vector<int> seen;
std::atomic<int> show_delay_us{0};

#ifdef __linux__
cpu_set_t cpus_of(pid_t thread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(thread, sizeof set, &set);
    return set;
}

// Before any test has started the showing thread.
const cpu_set_t cpus_at_start = cpus_of(0);
// The showing thread's, taken as it shows its first byte.
std::atomic<bool> drawer_cpus_taken{false};
cpu_set_t drawer_cpus;
#endif

std::atomic<std::thread::id> last_shown_on{};

void record(int value) {
    last_shown_on = std::this_thread::get_id();
#ifdef __linux__
    if (!drawer_cpus_taken.load()) {
        drawer_cpus = cpus_of(0);
        drawer_cpus_taken = true;
    }
#endif
    if (int delay = show_delay_us.load())
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back(value);
}

std::vector<int> taken_seen() {
    std::lock_guard<std::mutex> hold(seen_lock);
    std::vector<int> all;
    all.swap(seen);
    return all;
}

void pause_us(int us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

TEST(ByteQueue, ShowsEveryByteOnceInOrderWhicheverThreadIsFaster) {
    start_showing_bytes(record);
    struct Case {
        const char *name;
        int count;
        int show_delay_us;  // per byte shown
        int burst, gap_us;  // bytes queued between two pauses of the receiver
        // The first byte of each burst as the receiver hands over a byte it waited for: shown
        // on its own thread only while the drawer sleeps with every byte shown, never before
        // a byte still waiting.
        bool first_alone = false;
    };
    const Case cases[] = {
        {"a slow drawer: the queue fills and the receiver waits", 12000, 20, 0, 0},
        {"a fast drawer: the queue empties after every byte", 2000, 0, 1, 30},
        {"bursts that wrap round the queue", 60000, 0, 1500, 300},
        {"as many bytes as the queue holds, at once", 4096, 5, 0, 0},
        {"a byte alone after a full queue, the drawer still busy", 2 * 4097, 5, 4097, 0, true},
        {"a byte alone after a few, the drawer still busy", 800, 50, 4, 0, true},
        {"a byte alone as the drawer catches up", 80000, 0, 41, 0, true},
        {"lone bytes, the drawer asleep between them", 300, 0, 1, 200, true},
        {"bursts, each after a lone byte", 30000, 0, 301, 300, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        show_delay_us = c.show_delay_us;
        for (int i = 0; i < c.count; ++i) {
            if (c.first_alone && i % c.burst == 0)
                show_or_queue_byte(static_cast<unsigned char>(i * 7));
            else
                queue_byte(static_cast<unsigned char>(i * 7));
            if (c.burst && (i + 1) % c.burst == 0) pause_us(c.gap_us);
        }
        wait_until_shown();
        std::vector<int> shown = taken_seen();
        ASSERT_EQ(shown.size(), static_cast<size_t>(c.count));
        for (int i = 0; i < c.count; ++i)
            ASSERT_EQ(shown[size_t(i)], (i * 7) & 0xff) << "byte " << i;
    }
    show_delay_us = 0;
}

// Short exchanges at random moments, with the drawer now asleep, now about to sleep, now
// busy: each wait_until_shown must come back with exactly the bytes queued before it.
TEST(ByteQueue, EveryWaitComesBackWithItsBytesShown) {
    start_showing_bytes(record);
    std::mt19937 random(12);
    std::uniform_int_distribution<int> burst(1, 40), gap(0, 60);
    for (int round = 0; round < 3000; ++round) {
        int count = burst(random);
        for (int i = 0; i < count; ++i) queue_byte(static_cast<unsigned char>(round + i));
        if (round % 3) pause_us(gap(random));
        wait_until_shown();
        std::vector<int> shown = taken_seen();
        ASSERT_EQ(shown.size(), static_cast<size_t>(count)) << "round " << round;
        for (int i = 0; i < count; ++i) ASSERT_EQ(shown[size_t(i)], (round + i) & 0xff);
    }
}

// With the drawer asleep and nothing queued, the byte is shown before the call returns, on
// the calling thread. The drawer falls asleep a moment after its last byte; the byte is sent
// again until it has (on a busy machine that may take a while).
TEST(ByteQueue, AByteThatComesAloneToASleepingDrawerIsShownOnTheCallingThread) {
    start_showing_bytes(record);
    queue_byte(1);
    wait_until_shown();
    taken_seen();
    bool shown_here = false;
    for (int attempt = 0; attempt < 200 && !shown_here; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        show_or_queue_byte(2);
        std::vector<int> seen_now = taken_seen();
        shown_here = seen_now == std::vector<int>{2} && last_shown_on == std::this_thread::get_id();
        if (!shown_here) {
            wait_until_shown();
            taken_seen();
        }
    }
    EXPECT_TRUE(shown_here);
}

#ifdef __linux__
TEST(ByteQueue, OnTwoCpusTheReceiverAndTheDrawerKeepOneEach) {
    start_showing_bytes(record);
    queue_byte(1);
    wait_until_shown();
    ASSERT_EQ(taken_seen().size(), 1u);
    ASSERT_TRUE(drawer_cpus_taken.load());
    cpu_set_t receiver = cpus_of(0), drawer = drawer_cpus, both, shared;
    CPU_OR(&both, &receiver, &drawer);
    CPU_AND(&shared, &receiver, &drawer);
    if (CPU_COUNT(&cpus_at_start) == 2) {
        EXPECT_EQ(CPU_COUNT(&receiver), 1);
        EXPECT_EQ(CPU_COUNT(&drawer), 1);
        EXPECT_EQ(CPU_COUNT(&shared), 0);
        EXPECT_TRUE(CPU_EQUAL(&both, &cpus_at_start)) << "only CPUs the process may use";
    } else {
        EXPECT_TRUE(CPU_EQUAL(&receiver, &cpus_at_start)) << "the receiver is not pinned";
        EXPECT_TRUE(CPU_EQUAL(&drawer, &cpus_at_start)) << "the drawer is not pinned";
    }
}
#endif

}  // namespace
