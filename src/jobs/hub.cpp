/*
 * Passes each published event to a bounded queue per subscriber and wakes the readers that have
 * run dry. publish() encodes once, offers under the hub's lock, then gives the sleeping readers to
 * one waker thread, started on first need. A reader takes messages either by blocking in next() or
 * by poll() with a wake function. Wake functions are called with no hub or subscriber lock held.
 */
#include "jobs/hub.hpp"
#include "util/json.hpp"

#include <system_error>
#include <vector>

std::string sseMessage(std::string_view event, const Json& value) {
    // Invalid UTF-8 (a file name, a tool's output) is replaced rather than thrown on a job thread.
    std::string data = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    // The 16 is the fixed text: 7 for the event prefix, 7 for the data prefix with its newline, 2
    // for the closing blank line.
    out.reserve(event.size() + data.size() + 16);
    out += "event: ";
    out += event;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
    return out;
}

Subscriber::Offer Subscriber::offerQuiet(const Message& m) {
    std::lock_guard lk(mu_);
    // The newest message is the one lost: with 256 queued, the 257th is counted as dropped and the
    // older ones stay in order.
    if (q_.size() >= kCapacity) {
        dropped_++;
        return Offer::Dropped;
    }
    q_.push_back(m);
    return waiting_ ? Offer::QueuedReaderWaiting : Offer::Queued;
}

void Subscriber::wake() {
    std::function<void()> fn;
    {
        std::lock_guard lk(mu_);
        // Copied under the lock and called after it, because a wake function that polls would need
        // the same non-recursive mutex.
        fn = waker_;
    }
    if (fn) fn();
    else cv_.notify_one();
}

void Subscriber::setWaker(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    waker_ = std::move(fn);
}

Subscriber::Next Subscriber::poll() {
    std::lock_guard lk(mu_);
    if (interrupted_) return {Next::Interrupted, nullptr};
    if (q_.empty()) {
        // Set under the same lock as the emptiness check, so an offer either lands before this
        // poll or sees the flag; no message slips between. It stays set until a poll takes a
        // message.
        waiting_ = true;
        return {Next::Timeout, nullptr};
    }
    waiting_ = false;
    Message m = std::move(q_.front());
    q_.pop_front();
    return {Next::Msg, std::move(m)};
}

bool Subscriber::offer(Message m) {
    auto r = offerQuiet(m);
    if (r == Offer::QueuedReaderWaiting) wake();
    return r != Offer::Dropped;
}

Subscriber::Next Subscriber::next(Clock::time_point until) {
    std::unique_lock lk(mu_);
    while (!interrupted_ && q_.empty()) {
        waiting_ = true;
        auto st = cv_.wait_until(lk, until);
        waiting_ = false;
        // Only leaves the loop; the queue is checked again below, so a message that arrived right
        // at the deadline is still returned. A spurious wakeup goes round again.
        if (st == std::cv_status::timeout) break;
    }
    if (interrupted_) return {Next::Interrupted, nullptr};
    if (q_.empty()) return {Next::Timeout, nullptr};
    Message m = std::move(q_.front());
    q_.pop_front();
    return {Next::Msg, std::move(m)};
}

void Subscriber::interrupt() {
    std::function<void()> fn;
    {
        std::lock_guard lk(mu_);
        interrupted_ = true;
        // Unlike an offer, an interruption wakes without looking at waiting_, and reaches both a
        // wake function and a thread blocked in next().
        fn = waker_;
    }
    if (fn) fn();
    cv_.notify_all();
}

size_t Subscriber::size() const {
    std::lock_guard lk(mu_);
    return q_.size();
}

uint64_t Subscriber::dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
}

std::shared_ptr<Subscriber> Hub::subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lk(mu);
    subs.insert(s);
    return s;
}

// A subscriber already on the wake list can still be woken once after this, since the list holds
// its own reference.
void Hub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lk(mu);
    subs.erase(s);
}

void Hub::publish(std::string_view event, const Json& value) {
    // Encoded before the hub's lock is taken, so a large value does not hold up other publishers
    // or subscribers.
    auto msg = std::make_shared<const std::string>(sseMessage(event, value));
    std::vector<std::shared_ptr<Subscriber>> sleeping;
    {
        std::lock_guard lk(mu);
        for (auto& s : subs)
            if (s->offerQuiet(msg) == Subscriber::Offer::QueuedReaderWaiting) sleeping.push_back(s);
    }
    if (!sleeping.empty()) handToWaker(std::move(sleeping));
}

void Hub::handToWaker(std::vector<std::shared_ptr<Subscriber>> sleeping) {
    bool idle;
    {
        std::lock_guard lk(wakeMu_);
        // Checked under wakeMu_, so two publishers at once cannot both start the thread.
        if (!waker_.joinable()) {
            try {
                waker_ = std::jthread([this] { wakeLoop(); });
            } catch (const std::system_error&) {
                // No thread to be had: the publisher wakes them itself, which is only slower.
                for (auto& s : sleeping) s->wake();
                return;
            }
        }
        idle = toWake_.empty();
        if (idle) toWake_ = std::move(sleeping);
        else toWake_.insert(toWake_.end(), sleeping.begin(), sleeping.end());
    }
    // A non-empty list means the waker has been told already and will take these too.
    if (idle) wakeCv_.notify_one();
}

void Hub::wakeLoop() {
    std::vector<std::shared_ptr<Subscriber>> batch;
    std::unique_lock lk(wakeMu_);
    for (;;) {
        // The condition is tested before sleeping, so a notification sent while the previous batch
        // was being woken is not needed to find new work.
        wakeCv_.wait(lk, [&] { return stopping_ || !toWake_.empty(); });
        if (toWake_.empty()) return;  // stopping, nothing left to deliver
        // Publishers can fill the emptied list while this batch is woken without the lock.
        batch.swap(toWake_);
        lk.unlock();
        for (auto& s : batch) s->wake();
        batch.clear();
        lk.lock();
    }
}

Hub::~Hub() {
    {
        std::lock_guard lk(wakeMu_);
        // Set under the lock so the loop cannot miss it between its test and its sleep; it still
        // wakes whoever is listed before it returns and the join completes.
        stopping_ = true;
    }
    wakeCv_.notify_one();
    if (waker_.joinable()) waker_.join();
}

size_t Hub::subscriberCount() const {
    std::lock_guard lk(mu);
    return subs.size();
}
