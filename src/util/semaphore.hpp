#pragma once
// Counting semaphore whose waits can be given up when a context ends.
#include <condition_variable>
#include <mutex>

#include "util/context.hpp"

class Semaphore {
public:
    explicit Semaphore(int slots) : free_(slots) {}

    void acquire();
    // False when `ctx` ended before a slot was free (nothing is then held).
    bool acquire(const Context& ctx);
    void release();
    // Takes a slot only when one is free now.
    bool tryAcquire();

    // Holds one slot for a scope.
    class Slot {
    public:
        explicit Slot(Semaphore& s) : s_(&s) {}
        Slot(Slot&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
        Slot(const Slot&) = delete;
        ~Slot() {
            if (s_) s_->release();
        }

    private:
        Semaphore* s_;
    };

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int free_;
};
