#pragma once
// The threads handlers run on: started as work arrives, never more than a fixed number.
// Work beyond that waits in line; a thread the system refuses to start fails the work
// that asked for it instead of the program.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
public:
    explicit WorkerPool(size_t maxThreads);
    ~WorkerPool();  // runs what is queued, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False (and `task` dropped) when it needed a new thread and none could be started.
    bool submit(std::function<void()> task);
    size_t threadCount() const;

private:
    void run();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::jthread> threads_;
    size_t idle_ = 0;
    size_t max_;
    bool stopping_ = false;
};

}  // namespace http
