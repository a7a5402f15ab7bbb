// byte_queue: the received bytes are shown on a thread of their own, in the order they came.
//
// With two cores a thread for each keeps both busy while a client streams: the serving thread
// only queues each byte and goes back to the socket. One thread writes the queue and one reads
// it, so the indices are plain atomics. The bytes are handed over in batches of half the
// queue: a drawer that has shown every byte sleeps on a condition variable until a batch waits;
// the receiver wakes it then, and at once when it is itself about to wait for the bytes
// (before it sleeps in a receive, at a client's end, a stop or a pause), so that no byte waits
// for a batch that is not coming. Each thread is woken once, when what it waits for is there.
// No allocation, and while both are busy no system call and no transfer of a cache line
// between the cores for each byte.
//
// The larger the batch the cheaper a byte: a thread that keeps at its own work for longer
// keeps its code and data in the caches, and wakes the other less often. A drawer that looked a
// moment for the next batch before it slept (as it did with batches of 256) cost more CPU a
// byte than its sleeps and wake-ups, and on two cores also bytes a second, now that a byte is
// drawn faster than it is received. Showing each byte on the receiving thread as it comes,
// with no hand-over at all, cost 2-12 % more CPU a byte than batches, on one CPU and with 200
// instances on three. With exactly two CPUs the scheduler at times put the drawer on the
// receiver's CPU, where the two only take turns; there the receiver keeps one CPU and the
// drawer the other. With more the scheduler has room, and many simulators side by side ran
// slower pinned.
#ifdef __linux__
#include <sched.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "byte_queue.h"

constexpr uint32_t QUEUE_BYTES = 4096;
// A sleeping drawer is woken once this many bytes wait: a wake-up costs a few microseconds of
// both threads' time, a few nanoseconds a byte over a batch.
constexpr uint32_t WAKE_BATCH = QUEUE_BYTES / 2;
// Published every this many bytes at most, so that a waiting receiver hears of progress.
constexpr uint32_t SHOWN_BATCH = 256;
// Each index on a cache line of its own: the receiver writes one for every byte, the drawer
// the other for every batch.
constexpr size_t CACHE_LINE = 64;

struct ByteQueue {
    unsigned char bytes[QUEUE_BYTES];
    alignas(CACHE_LINE) std::atomic<uint32_t> queued{0};  // bytes queued so far, by the receiver
    alignas(CACHE_LINE) std::atomic<uint32_t> shown{0};   // bytes shown so far, by the drawer
    // Each written only when its thread goes to sleep or wakes.
    alignas(CACHE_LINE) std::atomic<bool> drawer_asleep{false};
    std::atomic<bool> receiver_asleep{false};
    std::atomic<uint32_t> receiver_waits_for{0};  // the count of bytes shown it waits for
    std::mutex lock;                              // for the sleeps only
    std::condition_variable bytes_came, bytes_shown;
    void (*show)(int) = nullptr;
    void (*before_run)() = nullptr, (*after_run)() = nullptr;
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

// The receiver wakes a sleeping drawer once, not at every byte until it runs (on a busy
// machine that may be many bytes). Under the lock the drawer sleeps under, its flag means it is
// in the wait with every byte before `shown` shown; it is cleared only when a batch waits,
// which then goes on waiting until the drawer shows it, so that the drawer cannot sleep again
// with the flag cleared.
static void wake_drawer(uint32_t queued) {
    ByteQueue &q = queue();
    {
        std::lock_guard<std::mutex> hold(q.lock);
        if (!q.drawer_asleep.load() || queued - q.shown.load() < WAKE_BATCH) return;
        q.drawer_asleep.store(false);
    }
    q.bytes_came.notify_one();
}

#ifdef __linux__
static cpu_set_t allowed_cpus, drawer_cpus;
static bool keep_drawer_apart = false;

// The receiver takes one of the CPUs the process may use, the drawer the others, once, at
// start (threads the receiver starts later share its CPU; they only sleep). Which one the
// receiver takes depends on the process, so that simulators side by side do not all receive on
// the same CPU.
static void keep_threads_apart(int cpus) {
    int receiver_at = int(getpid() % cpus), seen = 0;
    cpu_set_t receiver;
    CPU_ZERO(&receiver);
    drawer_cpus = allowed_cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed_cpus)) continue;
        if (seen++ != receiver_at) continue;
        CPU_SET(cpu, &receiver);
        CPU_CLR(cpu, &drawer_cpus);
    }
    if (sched_setaffinity(0, sizeof receiver, &receiver) == 0) keep_drawer_apart = true;
}

static int cpus_to_run_on() {
    if (sched_getaffinity(0, sizeof allowed_cpus, &allowed_cpus) != 0) return 0;
    return CPU_COUNT(&allowed_cpus);
}
#endif

// With every byte queued so far shown: until a batch waits, or any byte while the receiver
// waits for it.
static void sleep_until_worth_waking(uint32_t shown) {
    ByteQueue &q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    q.drawer_asleep.store(true);
    q.bytes_came.wait(hold, [&] {
        uint32_t waiting = q.queued.load() - shown;
        return waiting >= WAKE_BATCH || (waiting > 0 && q.receiver_asleep.load());
    });
    q.drawer_asleep.store(false);
}

[[noreturn]] static void show_queued_bytes() {
    ByteQueue &q = queue();
#ifdef __linux__
    if (keep_drawer_apart) sched_setaffinity(0, sizeof drawer_cpus, &drawer_cpus);
#endif
    uint32_t shown = 0;
    for (;;) {
        uint32_t queued = q.queued.load(std::memory_order_acquire);
        if (queued == shown) {
            sleep_until_worth_waking(shown);
            continue;
        }
        uint32_t batch_end = queued - shown > SHOWN_BATCH ? shown + SHOWN_BATCH : queued;
        if (q.before_run) q.before_run();
        for (; shown != batch_end; ++shown) q.show(q.bytes[shown % QUEUE_BYTES]);
        if (q.after_run) q.after_run();
        q.shown.store(shown);
        if (q.receiver_asleep.load() && int32_t(shown - q.receiver_waits_for.load()) >= 0)
            wake(q.bytes_shown);
    }
}

void start_showing_bytes(void (*show)(int), void (*before_run)(), void (*after_run)()) {
    ByteQueue &q = queue();
    if (q.show) return;
    q.show = show;
    q.before_run = before_run;
    q.after_run = after_run;
#ifdef __linux__
    if (cpus_to_run_on() == 2) keep_threads_apart(2);
#endif
    std::thread(show_queued_bytes).detach();
}

// Until no more than `left` of the bytes queued so far remain to be shown. The flag is set
// under the lock the drawer's sleep checks it under: a drawer asleep with fewer than a batch
// is woken here, and one about to sleep sees the flag and does not.
static void sleep_until_shown(uint32_t queued, uint32_t left) {
    ByteQueue &q = queue();
    if (queued - q.shown.load() <= left) return;
    std::unique_lock<std::mutex> hold(q.lock);
    q.receiver_waits_for.store(queued - left);
    q.receiver_asleep.store(true);
    if (q.drawer_asleep.load()) q.bytes_came.notify_one();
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
    // A sleeping drawer has shown every byte before it slept, and shows no more until woken.
    if (q.drawer_asleep.load() && queued + 1 - q.shown.load() >= WAKE_BATCH)
        wake_drawer(queued + 1);
}

// A drawer asleep with every byte shown stays in its wait while nothing is queued and the
// receiver does not wait itself: both are the receiver's doing, so the receiver may show the
// byte meanwhile. Its flag is exact here: set before the drawer sleeps, cleared only once the
// drawer has a reason to wake (or by the receiver when it has queued a batch). The drawer's
// last bytes come before the receiver's through the index it stored, and the receiver's before
// any the drawer shows later through the index or the lock that wakes it.
void show_or_queue_byte(unsigned char byte) {
    ByteQueue &q = queue();
    if (q.drawer_asleep.load() && q.queued.load(std::memory_order_relaxed) == q.shown.load()) {
        if (q.before_run) q.before_run();
        q.show(byte);
        if (q.after_run) q.after_run();
        return;
    }
    queue_byte(byte);
}

void wait_until_shown() {
    ByteQueue &q = queue();
    sleep_until_shown(q.queued.load(std::memory_order_relaxed), 0);
}
