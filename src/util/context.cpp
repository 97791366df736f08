#include "util/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

struct ContextState {
    std::stop_source src;
    // Written once, before the stop is requested, so whoever sees the stop sees the reason.
    std::atomic<ErrorKind> reason{ErrorKind::Canceled};
    std::atomic<bool> claimed{false};
    std::optional<Context::Clock::time_point> deadline;  // fixed before the context is shared
    std::shared_ptr<ContextState> parent;                 // keeps the chain alive while a child lives
    Context::Registration parentReg;                      // last member: removed first

    static Context wrap(std::shared_ptr<ContextState> s);

    void end(ErrorKind why) {
        if (claimed.exchange(true)) return;
        reason.store(why);
        src.request_stop();
    }
};

namespace {

// One thread ends every context whose deadline passes, so waiters on callbacks see
// deadlines without polling. It is joined when the program ends.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer t;
        return t;
    }

    void add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
        {
            std::lock_guard lk(mu_);
            // Entries of contexts that ended early are dropped here, so a busy server that
            // rarely hits its deadlines does not collect them.
            std::erase_if(queue_, [](auto& e) { return e.second.expired(); });
            queue_.emplace(when, std::move(s));
            if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
        }
        cv_.notify_one();
    }

private:
    DeadlineTimer() = default;

    void loop(std::stop_token st) {
        std::unique_lock lk(mu_);
        while (!st.stop_requested()) {
            if (queue_.empty()) {
                cv_.wait(lk, st, [&] { return !queue_.empty(); });
                continue;
            }
            auto it = queue_.begin();
            if (Context::Clock::now() < it->first) {
                auto when = it->first;
                cv_.wait_until(lk, st, when, [&] { return !queue_.empty() && queue_.begin()->first < when; });
                continue;
            }
            auto s = it->second.lock();
            queue_.erase(it);
            if (s) {
                lk.unlock();
                s->end(ErrorKind::Deadline);
                s.reset();
                lk.lock();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
    std::jthread thread_;  // last: stopped and joined before the queue goes
};

std::shared_ptr<ContextState> childOf(const std::shared_ptr<ContextState>& parent,
                                      std::optional<Context::Clock::time_point> deadline) {
    auto s = std::make_shared<ContextState>();
    s->parent = parent;
    s->deadline = parent->deadline;
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    std::weak_ptr<ContextState> weak = s;
    ContextState* p = parent.get();  // alive: the child holds it
    s->parentReg = ContextState::wrap(parent).onDone([weak, p] {
        if (auto c = weak.lock()) c->end(p->reason.load());
    });
    return s;
}

}  // namespace

Context ContextState::wrap(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }

Context Context::background() {
    // Reachable for the whole run (contexts made from it may outlive static teardown).
    static auto* bg = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    return Context(*bg);
}

Context Context::withCancel(const Context& parent) { return Context(childOf(parent.s_, std::nullopt)); }

Context Context::withTimeout(const Context& parent, Clock::duration limit) {
    auto s = childOf(parent.s_, Clock::now() + limit);
    DeadlineTimer::instance().add(*s->deadline, s);
    return Context(s);
}

void Context::cancel() const { s_->end(ErrorKind::Canceled); }

bool Context::done() const { return s_->src.stop_requested(); }

std::stop_token Context::token() const { return s_->src.get_token(); }

Error Context::err() const {
    if (done() && s_->reason.load() == ErrorKind::Deadline) return Error("context deadline exceeded", ErrorKind::Deadline);
    return Error("context canceled", ErrorKind::Canceled);
}

bool Context::waitFor(Clock::duration d) const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    return cv.wait_for(lk, token(), d, [] { return false; }) || done();
}

void Context::wait() const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, token(), [] { return false; });
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

Context::Registration Context::onDone(std::function<void()> fn) const {
    Registration r;
    r.cb_ = std::make_unique<Registration::Callback>(token(), std::move(fn));
    return r;
}
