/*
 * Starts queued tasks in order on threads added only when too few are idle, up to a cap; one mutex
 * guards it all.
 */
#include "http/worker_pool.hpp"

#include <system_error>

namespace http {

WorkerPool::WorkerPool(size_t maxThreads) : max_(maxThreads ? maxThreads : 1) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();
}

bool WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(task));
    // A notified worker counts as idle until it wakes, hence the whole queue: one idle, two queued
    // starts a thread.
    if (idle_ >= tasks_.size() || threads_.size() >= max_) {
        lk.unlock();
        cv_.notify_one();
        return true;
    }
    try {
        threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
        // The lock was held since the push, so the back is still this task.
        tasks_.pop_back();
        return false;
    }
    return true;
}

size_t WorkerPool::threadCount() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

void WorkerPool::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        idle_++;
        cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
        idle_--;
        // Stopping alone ends no worker: queued tasks run first.
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        task();
        task = nullptr;  // what it captured goes before the next wait
        lk.lock();
    }
}

}  // namespace http
