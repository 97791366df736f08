/*
 * Counts free slots under one mutex, with waiters asleep on a condition variable.
 */
#include "util/semaphore.hpp"

void Semaphore::acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0; });
    free_--;
}

bool Semaphore::acquire(const Context& ctx) {
    // Locking before notifying means a context ending between the done() check and the wait still
    // wakes this waiter.
    auto reg = ctx.onDone([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
        if (ctx.done()) return false;
        if (free_ > 0) {
            free_--;
            return true;
        }
        cv_.wait(lk);
    }
}

bool Semaphore::tryAcquire() {
    std::lock_guard lk(mu_);
    if (free_ == 0) return false;
    free_--;
    return true;
}

void Semaphore::release() {
    {
        std::lock_guard lk(mu_);
        free_++;
    }
    // Waking only one could pick a waiter whose context has ended, leaving the slot unused.
    cv_.notify_all();
}
