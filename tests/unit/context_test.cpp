/*
 * Checks the cancellation contexts and the semaphore wait that obeys them. A context ends by
 * `cancel()`, by its time limit or through its parent, and keeps the first reason it ended for.
 * Callbacks registered with `onDone` run at that end. The concurrency tests repeat their races or
 * hold a callback open with flags, since a single run could miss a bad ordering.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/semaphore.hpp"

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
    auto parent = Context::withCancel(Context::background());
    auto child = Context::withCancel(parent);
    auto sibling = Context::withCancel(parent);
    // Cancelling one child must leave its parent and sibling running; cancelling the parent then
    // reaches the sibling.
    child.cancel();
    EXPECT_TRUE(child.done());
    EXPECT_FALSE(parent.done());
    EXPECT_FALSE(sibling.done());
    parent.cancel();
    EXPECT_TRUE(sibling.done());
    EXPECT_TRUE(sibling.err().canceled());
}

TEST(Context, DeadlineEndsWithDeadlineError) {
    auto c = Context::withTimeout(Context::background(), 30ms);
    EXPECT_FALSE(c.done());
    EXPECT_TRUE(c.waitFor(2s));
    EXPECT_TRUE(c.err().deadline());
    EXPECT_EQ(c.err().message(), "context deadline exceeded");
    // A child of an expired parent inherits the reason.
    auto child = Context::withCancel(c);
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(child.err().deadline());
}

TEST(Context, TemporaryParentStillTimesOut) {
    // The child keeps its parent alive, so a limit whose handle was dropped still fires.
    auto c = Context::withCancel(Context::withTimeout(Context::background(), 20ms));
    EXPECT_TRUE(c.waitFor(2s));
    EXPECT_TRUE(c.err().deadline());
}

TEST(Context, WrappedCancellationIsStillCancellation) {
    // `wrap` puts its text in front of the message and keeps the kind of error, so callers can
    // still tell a cancellation from a failure.
    Error e = wrap("clip 2", Context::withCancel(Context::background()).err());
    EXPECT_EQ(e.message(), "clip 2: context canceled");
    EXPECT_TRUE(e.canceled());
    EXPECT_EQ(wrap("could not prepare the captions", e).message(), "could not prepare the captions: clip 2: context canceled");
}

TEST(ContextConcurrency, CallbacksRunOnceAcrossThreads) {
    for (int round = 0; round < 50; round++) {
        auto c = Context::withCancel(Context::background());
        std::atomic<int> calls{0};
        auto reg = c.onDone([&] { calls++; });
        std::vector<std::thread> ts;
        // The four threads race to be the one that ends the context. All are joined before the
        // count is read.
        for (int i = 0; i < 4; i++) ts.emplace_back([&] { c.cancel(); });
        for (auto& t : ts) t.join();
        EXPECT_EQ(calls.load(), 1);
    }
}

TEST(ContextConcurrency, SemaphoreWaitGivesUpWhenContextEnds) {
    Semaphore sem(1);
    sem.acquire();
    auto ctx = Context::withCancel(Context::background());
    // Starts as true so that the false checked below can only come from `acquire`.
    std::atomic<bool> got{true};
    std::thread t([&] { got = sem.acquire(ctx); });
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
    t.join();
    EXPECT_FALSE(got.load());
    sem.release();
    // Succeeds only if the abandoned wait did not take the released slot.
    EXPECT_TRUE(sem.acquire(Context::background()));
}

TEST(ContextConcurrency, ResetWaitsForACallbackRunningElsewhere) {
    for (int round = 0; round < 20; round++) {
        auto c = Context::withCancel(Context::background());
        std::atomic<bool> entered{false}, release{false}, resetReturned{false}, sawReturnedEarly{false};
        auto reg = c.onDone([&] {
            entered = true;
            while (!release) std::this_thread::yield();
            // Read while the callback is still running: true here would mean that `reset()`
            // returned without waiting for it.
            sawReturnedEarly = resetReturned.load();
        });
        // A jthread joins at the end of the round, before the flags declared above it go away.
        std::jthread canceller([&] { c.cancel(); });
        while (!entered) std::this_thread::yield();
        std::jthread resetter([&] {
            reg.reset();
            resetReturned = true;
        });
        // Gives reset() a moment to start; the check below never depends on it.
        std::this_thread::sleep_for(2ms);
        release = true;
        // Once `reset()` has returned the callback is over, so the value checked next is final.
        resetter.join();
        EXPECT_FALSE(sawReturnedEarly.load());
    }
}

TEST(Context, RegistrationAfterEndRunsAtOnceAndResetStopsLaterRuns) {
    auto c = Context::withCancel(Context::background());
    c.cancel();
    int calls = 0;
    auto late = c.onDone([&] { calls++; });
    // The callback has already run when `onDone` returns, so a plain int is enough.
    EXPECT_EQ(calls, 1);

    auto d = Context::withCancel(Context::background());
    auto reg = d.onDone([&] { calls++; });
    reg.reset();
    d.cancel();
    EXPECT_EQ(calls, 1);
}

TEST(Context, FirstReasonWins) {
    auto c = Context::withTimeout(Context::background(), 1h);
    c.cancel();
    EXPECT_TRUE(c.err().canceled());
    auto d = Context::withTimeout(Context::background(), 1ms);
    ASSERT_TRUE(d.waitFor(10s));
    d.cancel();
    EXPECT_TRUE(d.err().deadline());
    // A later, longer limit under a shorter one keeps the shorter.
    auto e = Context::withTimeout(Context::withTimeout(Context::background(), 1min), 1h);
    ASSERT_TRUE(e.deadline());
    // The inner minute limits the outer hour; two minutes leave room for a slow machine.
    EXPECT_LT(*e.deadline(), Context::Clock::now() + 2min);
}
