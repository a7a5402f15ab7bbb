// byte_queue: the received bytes are shown on a thread of their own, in the order they came.
//
// Receiving a byte and drawing it cost about the same, so a thread for each keeps both busy
// while a client streams: the serving thread only queues each byte and goes back to the
// socket. One thread writes the queue and one reads it, so the indices are plain atomics; a
// thread that finds nothing to do (the drawer with no byte, the receiver with a full queue or
// waiting for the queue to empty) sleeps on a condition variable, and the other wakes it only
// when it sleeps: no allocation and, while both are busy, no system call per byte.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "byte_queue.h"

constexpr uint32_t QUEUE_BYTES = 4096;
// Published every this many bytes at most, so that a waiting receiver hears of progress.
constexpr uint32_t SHOWN_BATCH = 256;

struct ByteQueue {
    unsigned char bytes[QUEUE_BYTES];
    std::atomic<uint32_t> queued{0};  // bytes queued so far, by the receiver
    std::atomic<uint32_t> shown{0};   // bytes shown so far, by the drawer
    std::atomic<bool> drawer_asleep{false}, receiver_asleep{false};
    std::mutex lock;  // for the sleeps only
    std::condition_variable bytes_came, bytes_shown;
    void (*show)(int) = nullptr;
};

// Never destroyed: the drawer sleeps on it until the process ends.
static ByteQueue &queue() {
    static ByteQueue *q = new ByteQueue;
    return *q;
}

// The index is stored before the flag is read and the flag before the index, both
// sequentially consistent, so that one of the two threads always sees the other.
static void wake(std::condition_variable &sleeper) {
    ByteQueue &q = queue();
    { std::lock_guard<std::mutex> hold(q.lock); }
    sleeper.notify_one();
}

// While a client streams, the next byte mostly comes within a few microseconds of the drawer
// running out: a short look before sleeping saves the receiver waking it for each byte.
constexpr int LOOKS_BEFORE_SLEEP = 300;

static void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

static void sleep_until_queued_past(uint32_t shown) {
    ByteQueue &q = queue();
    for (int look = 0; look < LOOKS_BEFORE_SLEEP; ++look) {
        if (q.queued.load(std::memory_order_acquire) != shown) return;
        pause_a_moment();
    }
    std::unique_lock<std::mutex> hold(q.lock);
    q.drawer_asleep.store(true);
    q.bytes_came.wait(hold, [&] { return q.queued.load() != shown; });
    q.drawer_asleep.store(false);
}

[[noreturn]] static void show_queued_bytes() {
    ByteQueue &q = queue();
    uint32_t shown = 0;
    for (;;) {
        uint32_t queued = q.queued.load(std::memory_order_acquire);
        if (queued == shown) {
            sleep_until_queued_past(shown);
            continue;
        }
        uint32_t batch_end = queued - shown > SHOWN_BATCH ? shown + SHOWN_BATCH : queued;
        for (; shown != batch_end; ++shown) q.show(q.bytes[shown % QUEUE_BYTES]);
        q.shown.store(shown);
        if (q.receiver_asleep.load()) wake(q.bytes_shown);
    }
}

void start_showing_bytes(void (*show)(int)) {
    ByteQueue &q = queue();
    if (q.show) return;
    q.show = show;
    std::thread(show_queued_bytes).detach();
}

// Until no more than `left` of the bytes queued so far remain to be shown.
static void sleep_until_shown(uint32_t queued, uint32_t left) {
    ByteQueue &q = queue();
    if (queued - q.shown.load() <= left) return;
    std::unique_lock<std::mutex> hold(q.lock);
    q.receiver_asleep.store(true);
    q.bytes_shown.wait(hold, [&] { return queued - q.shown.load() <= left; });
    q.receiver_asleep.store(false);
}

void queue_byte(unsigned char byte) {
    ByteQueue &q = queue();
    static uint32_t shown_seen = 0;  // the receiver's last look at the drawer's progress
    uint32_t queued = q.queued.load(std::memory_order_relaxed);
    if (queued - shown_seen == QUEUE_BYTES) {
        // Full: wait until half of it is shown, not for each byte in turn.
        sleep_until_shown(queued, QUEUE_BYTES / 2);
        shown_seen = q.shown.load(std::memory_order_acquire);
    }
    q.bytes[queued % QUEUE_BYTES] = byte;
    q.queued.store(queued + 1);
    if (q.drawer_asleep.load()) wake(q.bytes_came);
}

void wait_until_shown() {
    ByteQueue &q = queue();
    sleep_until_shown(q.queued.load(std::memory_order_relaxed), 0);
}
