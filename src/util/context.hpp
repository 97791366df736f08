#pragma once
// Cancellation context: a tree of cancellable scopes with optional deadlines.
// A request's context ends when the client goes away, a job's when it is cancelled;
// time limits are child contexts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/error.hpp"

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that never ends.
    static Context background();
    // A child that ends with its parent or when cancel() is called.
    static Context withCancel(const Context& parent);
    // A child that also ends (with a deadline error) after `limit`.
    static Context withTimeout(const Context& parent, Clock::duration limit);

    // Ends this context and all its children with a cancellation error. Safe to call often.
    void cancel() const;

    bool done() const;
    // The reason the context ended; a plain "context canceled" error when it has not.
    Error err() const;
    // Waits until the context ends or `d` passes; true when it ended.
    bool waitFor(Clock::duration d) const;
    void wait() const;

    // Registers `fn` to run once when the context ends (at once if it already has).
    // The returned handle removes the registration when destroyed.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
        Registration& operator=(Registration&& o) noexcept {
            if (this != &o) {
                reset();
                state_ = std::move(o.state_);
                id_ = o.id_;
                o.id_ = 0;
            }
            return *this;
        }
        ~Registration();
        void reset();

    private:
        friend class Context;
        std::weak_ptr<struct ContextState> state_;
        uint64_t id_ = 0;
    };
    [[nodiscard]] Registration onDone(std::function<void()> fn) const;

    std::optional<Clock::time_point> deadline() const;

private:
    friend struct ContextState;
    explicit Context(std::shared_ptr<struct ContextState> s) : s_(std::move(s)) {}
    std::shared_ptr<struct ContextState> s_;
};

// Cancels its context when destroyed: ties a scope's lifetime to a context.
class CancelOnExit {
public:
    explicit CancelOnExit(Context c) : c_(std::move(c)) {}
    ~CancelOnExit() { c_.cancel(); }
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;

private:
    Context c_;
};
