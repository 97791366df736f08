#pragma once
// Fan-out of live events to every open event stream. A publisher never waits for a page:
// each stream has a bounded queue, and a full queue loses the message for that page only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json_fwd.hpp"

// The complete wire text of one event, encoded once and shared by every queue it enters.
using Message = std::shared_ptr<const std::string>;

// "event: <name>\ndata: <compact JSON>\n\n".
std::string sseMessage(std::string_view event, const Json& value);

// One stream's queue. Any thread may offer; only the owning stream takes.
class Subscriber {
public:
    static constexpr size_t kCapacity = 256;
    using Clock = std::chrono::steady_clock;

    enum class Offer { Dropped, Queued, QueuedReaderWaiting };
    // Appends unless the queue is full; never waits and never wakes the reader: when the
    // answer is QueuedReaderWaiting the caller calls wake(), ideally outside its own locks.
    Offer offerQuiet(const Message& m);
    void wake();
    // From now on wake() calls `fn` instead of waking a thread in next(): a stream served
    // without a thread of its own takes its messages with poll().
    void setWaker(std::function<void()> fn);
    // offerQuiet and, when needed, wake. False when the message was dropped.
    bool offer(Message m);

    struct Next {
        enum Kind { Msg, Timeout, Interrupted } kind;
        Message msg;
    };
    // The oldest queued message; waits until one arrives, `until` passes, or interrupt().
    // An interruption wins over queued messages: a stream that must end writes nothing more.
    Next next(Clock::time_point until);

    // next() without waiting: Timeout when nothing is queued, and then the next offer (or
    // interrupt()) wakes.
    Next poll();

    // Wakes the reader for good: from now on next() reports Interrupted.
    void interrupt();

    size_t size() const;
    uint64_t dropped() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Message> q_;
    bool interrupted_ = false;
    bool waiting_ = false;  // the reader sleeps in next() or polled an empty queue
    std::function<void()> waker_;
    uint64_t dropped_ = 0;
};

class Hub {
public:
    Hub() = default;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    ~Hub();

    std::shared_ptr<Subscriber> subscribe();
    // Nothing is offered to `s` afterwards; it is not closed and keeps what it holds.
    void unsubscribe(const std::shared_ptr<Subscriber>& s);
    // Encodes once, then offers to every subscriber without ever blocking on one.
    void publish(std::string_view event, const Json& value);

    size_t subscriberCount() const;

private:
    // Waking a sleeping reader is a system call and a thread to schedule, some microseconds
    // each: a publisher hands the sleepers to the hub's waker thread instead of paying 50 of
    // them itself.
    void handToWaker(std::vector<std::shared_ptr<Subscriber>> sleeping);
    void wakeLoop();

    mutable std::mutex mu;
    std::set<std::shared_ptr<Subscriber>> subs;

    std::mutex wakeMu_;
    std::condition_variable wakeCv_;
    std::vector<std::shared_ptr<Subscriber>> toWake_;
    bool stopping_ = false;
    std::jthread waker_;  // started with the first sleeper to wake
};
