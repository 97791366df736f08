#pragma once
// Cancellation context: a tree of cancellable scopes with optional deadlines, built on
// std::stop_source. A request's context ends when the client goes away, a job's when it is
// cancelled; time limits are child contexts.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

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
    std::stop_token token() const;

    // Registers `fn` to run once when the context ends (at once, on this thread, if it already
    // has). Destroying or resetting the handle removes the registration and, like
    // std::stop_callback, first waits for a run already in progress on another thread.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) noexcept = default;
        ~Registration() = default;
        void reset() { cb_.reset(); }

    private:
        friend class Context;
        using Callback = std::stop_callback<std::function<void()>>;
        std::unique_ptr<Callback> cb_;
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
