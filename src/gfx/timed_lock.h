// timed_lock: a lock that a waiter may give up on after a time, made of a mutex and a condition
// variable so that ThreadSanitizer follows every hand-over (it cannot see the timed wait of
// std::timed_mutex, and would miss every ordering through it). The drawing lock and the
// serving cycle's between-bytes lock are such locks: a window or an end that must not freeze
// behind a drawing that does not end waits only so long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

struct TimedLock {
    std::mutex guard;
    std::condition_variable released;
    bool held = false;
};

inline void take_lock(TimedLock *lock) {
    std::unique_lock<std::mutex> hold(lock->guard);
    lock->released.wait(hold, [lock] { return !lock->held; });
    lock->held = true;
}

// False, with nothing taken, once timeout_ms has passed with the lock still held.
inline bool take_lock_within(TimedLock *lock, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock->guard);
    if (!lock->released.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                 [lock] { return !lock->held; }))
        return false;
    lock->held = true;
    return true;
}

inline void release_lock(TimedLock *lock) {
    {
        std::lock_guard<std::mutex> hold(lock->guard);
        lock->held = false;
    }
    lock->released.notify_one();
}
