#include "jobs/hub.hpp"

std::string sseMessage(std::string_view event, const Json& value) {
    // Invalid UTF-8 (a file name, a tool's output) is replaced rather than thrown on a job thread.
    std::string data = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(event.size() + data.size() + 16);
    out += "event: ";
    out += event;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
    return out;
}

bool Subscriber::offer(Message m) {
    {
        std::lock_guard lk(mu_);
        if (q_.size() >= kCapacity) {
            dropped_++;
            return false;
        }
        q_.push_back(std::move(m));
    }
    cv_.notify_one();
    return true;
}

Subscriber::Next Subscriber::next(Clock::time_point until) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return interrupted_ || !q_.empty(); });
    if (interrupted_) return {Next::Interrupted, nullptr};
    if (q_.empty()) return {Next::Timeout, nullptr};
    Message m = std::move(q_.front());
    q_.pop_front();
    return {Next::Msg, std::move(m)};
}

void Subscriber::interrupt() {
    {
        std::lock_guard lk(mu_);
        interrupted_ = true;
    }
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

std::shared_ptr<Subscriber> Hub::Subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lk(mu);
    subs.insert(s);
    return s;
}

void Hub::Unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lk(mu);
    subs.erase(s);
}

void Hub::Publish(std::string_view event, const Json& value) {
    auto msg = std::make_shared<const std::string>(sseMessage(event, value));
    std::lock_guard lk(mu);
    for (auto& s : subs) s->offer(msg);
}

size_t Hub::subscriberCount() const {
    std::lock_guard lk(mu);
    return subs.size();
}
