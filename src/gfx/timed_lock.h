// timed_lock: a lock that a waiter may give up on after a time. The drawing lock and the
// serving cycle's between-bytes lock are such locks: a window or an end that must not freeze
// behind a drawing that does not end waits only so long.
//
// Both are taken for every byte, almost always free: a free lock is taken with one atomic
// compare-and-swap and given back with one store. Only a thread that finds it held sleeps, on a
// mutex and condition variable (so that ThreadSanitizer follows every hand-over; it cannot see
// the timed wait of std::timed_mutex). A lock given back while someone waits is handed to a
// waiter, so that a thread taking it again at once for the next byte cannot keep the window's
// present or an end from it for as long as bytes come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

constexpr int LOCK_FREE = 0, LOCK_HELD = 1;
constexpr int LOCK_HANDED = 2;  // given back to the waiters: free for them, not for a new taker

struct TimedLock {
    std::atomic<int> state{LOCK_FREE};
    std::atomic<int> waiting{0};  // threads in the slow path, counted under guard
    std::mutex guard;
    std::condition_variable released;
};

inline bool take_free_lock(TimedLock *lock) {
    int free = LOCK_FREE;
    return lock->state.compare_exchange_strong(free, LOCK_HELD);
}

// With guard held: free or handed, it is taken.
inline bool take_unheld_lock(TimedLock *lock) {
    int now = lock->state.load();
    return now != LOCK_HELD && lock->state.compare_exchange_strong(now, LOCK_HELD);
}

inline void take_lock(TimedLock *lock) {
    if (take_free_lock(lock)) return;
    std::unique_lock<std::mutex> hold(lock->guard);
    lock->waiting++;
    while (!take_unheld_lock(lock)) lock->released.wait(hold);
    lock->waiting--;
}

// False, with nothing taken, once timeout_ms has passed with the lock still held.
inline bool take_lock_within(TimedLock *lock, int timeout_ms) {
    if (take_free_lock(lock)) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> hold(lock->guard);
    lock->waiting++;
    bool taken = take_unheld_lock(lock);
    while (!taken && lock->released.wait_until(hold, deadline) == std::cv_status::no_timeout)
        taken = take_unheld_lock(lock);
    if (!taken) taken = take_unheld_lock(lock);
    lock->waiting--;
    return taken;
}

// The waiter counts its wait before it looks at the lock, and the holder gives the lock back
// before it looks at the count (all sequentially consistent): either the waiter finds the lock
// free or the holder sees the waiter and wakes it, under guard, which the waiter holds from its
// count until it sleeps.
inline void release_lock(TimedLock *lock) {
    if (lock->waiting.load() == 0) {
        lock->state.store(LOCK_FREE);
        if (lock->waiting.load() == 0) return;
        { std::lock_guard<std::mutex> hold(lock->guard); }
        lock->released.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock->guard);
        lock->state.store(lock->waiting.load() ? LOCK_HANDED : LOCK_FREE);
    }
    lock->released.notify_all();
}
