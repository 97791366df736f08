#include "util/context.hpp"

#include <map>
#include <thread>

struct ContextState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ErrorKind reason = ErrorKind::Canceled;
    std::optional<Context::Clock::time_point> deadline;
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextId = 1;
    std::shared_ptr<ContextState> parent;  // keeps the chain alive while a child lives
    Context::Registration parentReg;

    static Context wrap(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }

    void end(ErrorKind why) {
        std::map<uint64_t, std::function<void()>> cbs;
        {
            std::lock_guard lk(mu);
            if (done) return;
            done = true;
            reason = why;
            cbs.swap(callbacks);
        }
        cv.notify_all();
        for (auto& [id, fn] : cbs) fn();
    }
};

namespace {

// One thread ends every context whose deadline passes, so waiters on callbacks
// see deadlines without polling.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static auto* t = new DeadlineTimer();  // never destroyed: contexts may outlive static teardown
        return *t;
    }

    void add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
        {
            std::lock_guard lk(mu_);
            queue_.emplace(when, std::move(s));
            if (!started_) {
                started_ = true;
                std::thread([this] { loop(); }).detach();
            }
        }
        cv_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto it = queue_.begin();
            if (Context::Clock::now() < it->first) {
                cv_.wait_until(lk, it->first);
                continue;
            }
            auto s = it->second.lock();
            queue_.erase(it);
            if (s) {
                lk.unlock();
                s->end(ErrorKind::Deadline);
                lk.lock();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
    bool started_ = false;
};

std::shared_ptr<ContextState> childOf(const std::shared_ptr<ContextState>& parent) {
    auto s = std::make_shared<ContextState>();
    s->parent = parent;
    {
        std::lock_guard lk(parent->mu);
        s->deadline = parent->deadline;
    }
    std::weak_ptr<ContextState> weak = s;
    s->parentReg = ContextState::wrap(parent).onDone([weak, parent = std::weak_ptr<ContextState>(parent)] {
        auto c = weak.lock();
        auto p = parent.lock();
        if (!c) return;
        ErrorKind why = ErrorKind::Canceled;
        if (p) {
            std::lock_guard lk(p->mu);
            why = p->reason;
        }
        c->end(why);
    });
    return s;
}

}  // namespace

Context Context::background() {
    static auto* bg = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());  // outlives static teardown
    return Context(*bg);
}

Context Context::withCancel(const Context& parent) { return Context(childOf(parent.s_)); }

Context Context::withTimeout(const Context& parent, Clock::duration limit) {
    auto s = childOf(parent.s_);
    auto when = Clock::now() + limit;
    {
        std::lock_guard lk(s->mu);
        if (!s->deadline || when < *s->deadline) s->deadline = when;
        when = *s->deadline;
    }
    DeadlineTimer::instance().add(when, s);
    return Context(s);
}

void Context::cancel() const { s_->end(ErrorKind::Canceled); }

bool Context::done() const {
    std::lock_guard lk(s_->mu);
    return s_->done;
}

Error Context::err() const {
    std::lock_guard lk(s_->mu);
    if (s_->done && s_->reason == ErrorKind::Deadline) return Error("context deadline exceeded", ErrorKind::Deadline);
    return Error("context canceled", ErrorKind::Canceled);
}

bool Context::waitFor(Clock::duration d) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

void Context::wait() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->done; });
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    std::lock_guard lk(s_->mu);
    return s_->deadline;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
    Registration r;
    {
        std::lock_guard lk(s_->mu);
        if (!s_->done) {
            r.state_ = s_;
            r.id_ = s_->nextId++;
            s_->callbacks.emplace(r.id_, std::move(fn));
            return r;
        }
    }
    fn();
    return r;
}

void Context::Registration::reset() {
    if (auto s = state_.lock()) {
        std::lock_guard lk(s->mu);
        s->callbacks.erase(id_);
    }
    state_.reset();
}

Context::Registration::~Registration() { reset(); }
