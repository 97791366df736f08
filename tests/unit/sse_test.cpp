// The event stream handler and the cancel handler, driven through an in-memory response.
// Suites named Concurrency* run under ThreadSanitizer in CI.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/handlers.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;

// Records what a handler sends; flushed text is what the page has received.
class FakeWriter final : public http::ResponseWriter {
public:
    // Handed out by reference without taking mu_, so a test reads the headers once waitFor has
    // seen output from the stream, not while the handler may still be setting them.
    http::Headers& header() override { return headers_; }
    // The first status wins. A write or flush before any call here also settles it, at the default
    // 200, as the headers would have gone out by then.
    void writeHeader(int status) override {
        std::lock_guard lk(mu_);
        if (!statusSet_) status_ = status, statusSet_ = true;
    }
    // Data only gathers in pending_ here. It stays hidden from sent and waitFor until flush, so a
    // handler that forgets to flush makes the waiting tests time out.
    bool write(std::string_view data) override {
        std::lock_guard lk(mu_);
        if (broken_) return false;
        statusSet_ = true;
        pending_ += data;
        return true;
    }
    bool flush() override {
        std::lock_guard lk(mu_);
        if (broken_) return false;
        statusSet_ = true;
        sent_ += pending_;
        pending_.clear();
        flushes_++;
        cv_.notify_all();
        return true;
    }
    int status() const override { return status_; }

    std::string sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    // Waits until the received text contains `what` (counted `times`).
    bool waitFor(const std::string& what, int times = 1, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lk(mu_);
        // The condition is checked before the first wait, so text that has already arrived returns
        // at once, and it is checked again after each flush. On timeout the result is the
        // condition's last value.
        return cv_.wait_for(lk, limit, [&] {
            int n = 0;
            for (size_t p = sent_.find(what); p != std::string::npos; p = sent_.find(what, p + 1)) n++;
            return n >= times;
        });
    }
    // Wakes nobody: the handler finds out from the false result of its next write or flush, so a
    // test must also cause one.
    void breakConnection() {
        std::lock_guard lk(mu_);
        broken_ = true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    http::Headers headers_;
    std::string pending_, sent_;
    int status_ = 200;
    bool statusSet_ = false;
    bool broken_ = false;
    int flushes_ = 0;
};

// One event stream served on its own thread, as the server would.
struct PageStream {
    // The hub and the job manager are borrowed and must outlive the stream. The tests declare them
    // first, so they are destroyed after it.
    Hub& hub;
    JobManager& jobs;
    StreamHooks hooks;
    FakeWriter w;
    http::Request r;
    Context pageCtx = Context::withCancel(Context::background());
    std::atomic<bool> ended{false};
    std::thread t;

    PageStream(Hub& h, JobManager& j, StreamHooks hk) : hub(h), jobs(j), hooks(std::move(hk)) {
        r.method = "GET";
        r.path = "/api/events";
        r.ctx = pageCtx;
        // Started last, when the request is complete, because the new thread reads it straight
        // away. The thread keeps a pointer to this object, which therefore must stay at one
        // address.
        t = std::thread([this] {
            handleEvents(hub, jobs, hooks, w, r);
            ended = true;
        });
    }
    // Canceling the page first makes the handler return, so the join can finish even when a failed
    // ASSERT leaves the test early. Destroying a thread that is still joinable would end the whole
    // program.
    ~PageStream() {
        pageCtx.cancel();
        if (t.joinable()) t.join();
    }
    // Joins on success, which leaves the destructor nothing to join. On timeout the thread is left
    // to the destructor. Don't call it again after it returned true: the second join would throw.
    bool waitEnded(std::chrono::milliseconds limit = 5s) {
        for (auto t0 = std::chrono::steady_clock::now(); !ended; std::this_thread::sleep_for(1ms))
            if (std::chrono::steady_clock::now() - t0 > limit) return false;
        t.join();
        return true;
    }
};

// The default ping of 20 s is longer than the 5 s waits, so no ping slips into the text that tests
// compare exactly.
StreamHooks hooks(Context quit, std::chrono::milliseconds ping = 20s) {
    StreamHooks h;
    h.quit = quit;
    h.ping = ping;
    return h;
}

// Returns ok even though it was canceled, so the "canceled" state checked in
// CancelAlwaysAnswers200 does not come from an error reported by the job.
Status holdUntilCanceled(const Context& ctx, JobCtl&) {
    ctx.wait();
    return ok();
}

TEST(ConcurrencyEvents, SnapshotOldestFirstThenHelloThenLiveEvents) {
    Hub hub;
    JobManager jobs(hub);
    auto quit = Context::withCancel(Context::background());
    auto older = jobs.start(JobKind::Proxy, "First", "", holdUntilCanceled);
    // Keeps the two start times apart, so that oldest first has one clear answer.
    std::this_thread::sleep_for(2ms);
    auto newer = jobs.start(JobKind::Proxy, "Second", "abc", holdUntilCanceled);

    PageStream s(hub, jobs, hooks(quit));
    // The greeting follows the snapshot, so once it has arrived the job messages before it have
    // too and the exact comparison below can't run early.
    ASSERT_TRUE(s.w.waitFor(": hello\n\n"));
    auto snap = jobs.snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(s.w.sent(), sseMessage("job", jobJSON(snap[0])) + sseMessage("job", jobJSON(snap[1])) + ": hello\n\n");
    EXPECT_EQ(snap[0].ID, older);
    EXPECT_EQ(snap[1].ID, newer);
    EXPECT_EQ(s.w.header().find("Content-Type")->second, "text/event-stream");
    EXPECT_EQ(s.w.header().find("Cache-Control")->second, "no-cache");
    EXPECT_EQ(s.w.status(), 200);

    // A live event is forwarded byte for byte.
    hub.publish("job", Json{{"id", "live"}});
    ASSERT_TRUE(s.w.waitFor("live"));
    EXPECT_TRUE(s.w.sent().ends_with(": hello\n\nevent: job\ndata: {\"id\":\"live\"}\n\n"));

    // The jobs never end by themselves, so they have to be canceled before wait can succeed.
    jobs.cancelAll();
    ASSERT_TRUE(jobs.wait(5s));
    quit.cancel();
    EXPECT_TRUE(s.waitEnded());
}

TEST(ConcurrencyEvents, HelloFirstWithoutJobsAndPingsOnABeat) {
    Hub hub;
    JobManager jobs(hub);
    auto quit = Context::withCancel(Context::background());
    PageStream s(hub, jobs, hooks(quit, 40ms));
    ASSERT_TRUE(s.w.waitFor(": hello\n\n"));
    EXPECT_EQ(s.w.sent(), ": hello\n\n");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.w.waitFor(": ping\n\n", 3));
    // Three pings prove only two full gaps, 2 * 40 ms = 80 ms, because the first may be partly due
    // when the clock is read after the greeting.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 80ms);
    // Searching backwards from position 0 tests for a prefix. More pings may have arrived by now,
    // so the whole text can't be compared.
    EXPECT_EQ(s.w.sent().rfind(": hello\n\n: ping\n\n: ping\n\n", 0), 0u);
    quit.cancel();
    EXPECT_TRUE(s.waitEnded());
}

TEST(ConcurrencyEvents, EndsOnQuitPageGoneOrFailedWriteAndCallsHooksInOrder) {
    enum How { Quit, PageGone, BrokenPipe };
    for (How how : {Quit, PageGone, BrokenPipe}) {
        SCOPED_TRACE(how);
        Hub hub;
        JobManager jobs(hub);
        auto quit = Context::withCancel(Context::background());
        std::mutex mu;
        std::vector<std::string> calls;
        auto h = hooks(quit);
        // Both hooks run on the stream's thread, hence the mutex. The count they record pins down
        // the order: connected comes after the page has subscribed, disconnected before it is
        // removed, so both see 1 and the count is 0 once the handler has returned.
        h.connected = [&] {
            std::lock_guard lk(mu);
            calls.push_back("connected subs=" + std::to_string(hub.subscriberCount()));
        };
        h.disconnected = [&] {
            std::lock_guard lk(mu);
            calls.push_back("disconnected subs=" + std::to_string(hub.subscriberCount()));
        };
        PageStream s(hub, jobs, h);
        ASSERT_TRUE(s.w.waitFor(": hello\n\n"));
        switch (how) {
            case Quit: quit.cancel(); break;
            case PageGone: s.pageCtx.cancel(); break;
            case BrokenPipe:
                s.w.breakConnection();
                // Without an event the handler would have nothing to write until the 20 s ping,
                // well past the 5 s that waitEnded allows.
                hub.publish("job", 1);  // the write that fails
                break;
        }
        ASSERT_TRUE(s.waitEnded());
        EXPECT_EQ(hub.subscriberCount(), 0u);
        std::lock_guard lk(mu);
        EXPECT_EQ(calls, (std::vector<std::string>{"connected subs=1", "disconnected subs=1"}));
    }
}

TEST(ConcurrencyEvents, QuitAlreadyClosedEndsAtOnce) {
    Hub hub;
    JobManager jobs(hub);
    auto quit = Context::withCancel(Context::background());
    quit.cancel();
    PageStream s(hub, jobs, hooks(quit));
    // Nothing is asserted about the text, since only a prompt end and a removed subscription
    // matter here.
    EXPECT_TRUE(s.waitEnded());
    EXPECT_EQ(hub.subscriberCount(), 0u);
}

// Fifty pages, jobs reporting as fast as they can: every page gets the same events in the same order.
TEST(ConcurrencyEvents, ManyPagesSeeTheSameEvents) {
    Hub hub;
    JobManager jobs(hub);
    auto quit = Context::withCancel(Context::background());
    std::vector<std::unique_ptr<PageStream>> pages;
    // Held by pointer because a PageStream can't be moved: its thread uses its address, and it
    // contains a mutex.
    for (int i = 0; i < 50; i++) pages.push_back(std::make_unique<PageStream>(hub, jobs, hooks(quit)));
    // Every page must be greeted before the first event is published; a page that joined later
    // would miss events and differ from the others. With no jobs started, the snapshots are empty
    // and the texts begin alike.
    for (auto& p : pages) ASSERT_TRUE(p->w.waitFor(": hello\n\n"));
    for (int i = 0; i < 100; i++) hub.publish("job", Json{{"n", i}});
    for (auto& p : pages) ASSERT_TRUE(p->w.waitFor("{\"n\":99}"));
    for (auto& p : pages) EXPECT_EQ(p->w.sent(), pages[0]->w.sent());
    quit.cancel();
    for (auto& p : pages) EXPECT_TRUE(p->waitEnded());
}

TEST(ConcurrencyEvents, CancelAlwaysAnswers200) {
    Hub hub;
    JobManager jobs(hub);
    auto running = jobs.start(JobKind::Proxy, "E", "", holdUntilCanceled);
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        bool afterJobsEnded = false;
    };
    // The order of the rows matters. "running job" cancels the one job, and "finished job" then
    // waits for it to end and sends the same id again, which now gives false.
    std::vector<Case> cases = {
        {"empty body", "", false},
        {"not JSON", "cancel please", false},
        {"wrong type", R"({"id": 12})", false},
        {"unknown id", R"({"id": "000000000000"})", false},
        {"running job", R"({"id": ")" + running + R"(", "extra": true})", true},
        {"finished job", R"({"id": ")" + running + R"("})", false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.afterJobsEnded) {
            ASSERT_TRUE(jobs.wait(5s));
        }
        FakeWriter w;
        http::Request r;
        r.method = "POST";
        r.body = c.body;
        handleCancel(jobs, w, r);
        // The fake shows only flushed text, so the test flushes what the handler has written.
        w.flush();
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.sent(), std::string(R"({"ok":)") + (c.ok ? "true" : "false") + "}\n");
        EXPECT_EQ(w.header().find("Content-Type")->second, "application/json");
    }
    EXPECT_EQ(jobStateText(jobs.lookup(running)->State), "canceled");
}

}  // namespace
