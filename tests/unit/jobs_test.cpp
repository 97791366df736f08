// The job manager: throttling, ETA, final states, pruning, lookups and lifetime.
// Suites named Concurrency* run under ThreadSanitizer in CI.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jobs/jobs.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = Job::Clock;

// A clock the test moves by hand, so timing rules are checked exactly and without sleeping.
struct FakeClock {
    // Captured once when the clock is built. Later readings differ from it by exactly what the
    // test put into ns, so real time passing has no effect on the results.
    Clock::time_point base = Clock::now();
    // Atomic because a job's function moves the clock on its own thread while the manager may read
    // it from another.
    std::atomic<int64_t> ns{0};
    Clock::time_point now() const { return base + std::chrono::nanoseconds(ns.load()); }
    void advance(Clock::duration d) { ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
    // Counts from base and replaces what was there, unlike advance: set(400ms) then set(425ms)
    // gives 425 ms, not 825.
    void set(Clock::duration sinceBase) { ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceBase).count(); }
    // The returned function keeps a pointer to this clock, so the clock has to outlive the manager
    // that gets it. The tests declare the clock before the manager, which destroys them in the
    // right order.
    std::function<Clock::time_point()> fn() {
        return [this] { return now(); };
    }
};

// A one-shot signal between the test and a job's function.
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
        // Notifying under the lock: a waiter that returns may destroy the latch at once.
        std::lock_guard lk(mu);
        // Stays true for good, so a wait that begins after the release returns at once and the
        // signal cannot be missed.
        open = true;
        cv.notify_all();
    }
    // Returns false when the limit passes with the latch still closed, so a stuck job fails the
    // test instead of hanging it. A limit of 0ms makes it a plain poll.
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return open; });
    }
};

// One hub message taken apart again: the event name and its parsed payload.
struct Event {
    std::string name;
    Json data;
};

std::vector<Event> drainEvents(Subscriber& s) {
    std::vector<Event> out;
    for (;;) {
        // A deadline of now means next does not wait, so the drain ends as soon as the queue is
        // empty. It also ends on an interrupt.
        auto n = s.next(Clock::now());
        if (n.kind != Subscriber::Next::Msg) return out;
        const std::string& m = *n.msg;
        auto nl = m.find('\n');
        EXPECT_EQ(m.substr(m.size() - 2), "\n\n");
        // "event: " takes 7 characters, and the newline plus "data: " another 7. For "event:
        // job\ndata: 1\n\n", 20 characters with nl at 10, the name is 3 long from 7, and the
        // payload starts at 17 with length 20 - 10 - 9 = 1, which leaves out the two closing
        // newlines.
        out.push_back({m.substr(7, nl - 7), Json::parse(m.substr(nl + 7, m.size() - nl - 9))});
    }
}

// The job itself drives the fake clock, so which reports fall inside the throttle window is fixed
// and the whole event list can be compared.
TEST(ConcurrencyJobs, ThrottleKeepsOneProgressEventPer200msAndStepsGoAtOnce) {
    Hub hub;
    FakeClock clock;
    JobManager jm(hub, clock.fn());
    // Subscribed before the start, so the first "running" event is in the queue too.
    auto sub = hub.subscribe();

    auto id = jm.start(JobKind::Proxy, "Cut", "", [&](const Context&, JobCtl& ctl) -> Status {
        for (int k = 1; k <= 20; k++) {
            // Time and fraction advance together, 0.05 per 50 ms, so a published event shows by
            // its numbers which report it came from: k = 4 gives 0.2 for both.
            clock.set(k * 50ms);
            ctl.progress(" 2.5x", k * 0.05);
            if (k == 8) {
                // Falls between the reports at 400 and 450 ms. The step's event is still expected
                // with elapsed 0.4, the value of the last progress report, since a step does not
                // refresh it.
                clock.set(425ms);
                ctl.step("Cutting clip 2 of 2");
            }
        }
        return ok();
    });
    // Every event must be queued by the time wait returns, because the drain below does not wait
    // for late ones.
    ASSERT_TRUE(jm.wait(10s));

    struct Want {
        std::string state, step;
        double progress, elapsed;
    };
    // Reports at 50 ms steps; published at 0.2 and 0.4 s, then the step at 0.425 s restarts
    // the 200 ms window, so the next ones are 0.65 and 0.85 s; the end is always published.
    std::vector<Want> want = {
        {"running", "", 0, 0},
        {"running", "", 0.2, 0.2},
        {"running", "", 0.4, 0.4},
        {"running", "Cutting clip 2 of 2", 0.4, 0.4},
        {"running", "Cutting clip 2 of 2", 0.65, 0.65},
        {"running", "Cutting clip 2 of 2", 0.85, 0.85},
        {"done", "Cutting clip 2 of 2", 1, 1.0},
    };
    auto events = drainEvents(*sub);
    ASSERT_EQ(events.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].name, "job");
        EXPECT_EQ(events[i].data["id"], id);
        EXPECT_EQ(events[i].data["state"], want[i].state);
        // An empty step is left out of the JSON, so the default stands in for the missing member.
        EXPECT_EQ(events[i].data.value("step", ""), want[i].step);
        EXPECT_NEAR(events[i].data["progress"].get<double>(), want[i].progress, 1e-9);
        EXPECT_NEAR(events[i].data["elapsed"].get<double>(), want[i].elapsed, 1e-9);
    }
}

TEST(ConcurrencyJobs, ProgressClampAndEta) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Report {
        // Time since the job started, not since the previous report.
        Clock::duration at;
        double fraction;
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        // What the record must hold after the last report of the case.
        double progress, eta;
    };
    // The estimate is elapsed * (1 - f) / f: at 10 s and 0.5 that is 10 s. At 0.01 it would be 990
    // s, but a fraction has to be above 0.01 to count, so the old estimate stays, or 0 if there
    // was none. The clamp comes first: 1.5 becomes 1, which leaves 0 s.
    std::vector<Case> cases = {
        {"a fraction of 0.005 gives no first estimate", {{10s, 0.005}}, 0.005, 0},
        {"0.5 after 10 seconds leaves 10 seconds", {{10s, 0.5}}, 0.5, 10},
        {"a tiny fraction keeps the earlier estimate", {{10s, 0.5}, {20s, 0.005}}, 0.005, 10},
        {"exactly 0.01 is too little to estimate", {{10s, 0.01}}, 0.01, 0},
        {"1.5 is stored as 1 with nothing left", {{10s, 1.5}}, 1, 0},
        {"below zero becomes zero", {{10s, 0.5}, {12s, -0.2}}, 0, 10},
        {"NaN becomes zero", {{10s, nan}}, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub;
        FakeClock clock;
        JobManager jm(hub, clock.fn());
        Latch reported, release;
        auto id = jm.start(JobKind::Proxy, "Preview", "src1", [&](const Context&, JobCtl& ctl) -> Status {
            Clock::duration at{};
            for (auto& r : c.reports) {
                // Moves by the difference because the times are absolute: reports at 10 s and 20 s
                // advance the clock by 10 s twice.
                clock.advance(r.at - at);
                at = r.at;
                ctl.progress(" 1.5x", r.fraction);
            }
            // The job is then held open, so the lookup reads a running record before the end of
            // the job changes its progress and ETA.
            reported.release();
            release.wait();
            return ok();
        });
        ASSERT_TRUE(reported.wait());
        auto j = jm.lookup(id);
        ASSERT_TRUE(j);
        EXPECT_EQ(jobStateText(j->State), "running");
        EXPECT_DOUBLE_EQ(j->Progress, c.progress);
        EXPECT_NEAR(j->ETA, c.eta, 1e-9);
        // Elapsed in the record is that of the last report.
        EXPECT_NEAR(j->Elapsed, std::chrono::duration<double>(c.reports.back().at).count(), 1e-9);
        EXPECT_EQ(j->Speed, " 1.5x");
        release.release();
        ASSERT_TRUE(jm.wait(10s));
    }
}

TEST(ConcurrencyJobs, FinalStatesAndExportLogLines) {
    struct Case {
        const char* name;
        JobKind kind;
        // Whether the test cancels the job while its function is still running.
        bool cancel;
        // What the function returns or throws, evaluated after the cancellation in the cancel
        // cases.
        std::function<Status()> result;
        std::string state, error;
        double progress;
        std::string log;  // without the time of day; empty: no line
    };
    // A cancellation outranks whatever the function returns: the state is "canceled" and the error
    // text stays empty even if it failed. Success without a cancel sets progress to 1; the other
    // endings keep the 0.3 last reported. An exception is treated as a failure with its what()
    // text.
    std::vector<Case> cases = {
        {"success", JobKind::Export, false, [] { return ok(); }, "done", "", 1, "export done after 12.3s"},
        {"failure", JobKind::Export, false, [] { return Status(failf("clip {}: boom", 2)); }, "error", "clip 2: boom", 0.3,
         "export failed after 12.3s: clip 2: boom"},
        {"success after cancel", JobKind::Export, true, [] { return ok(); }, "canceled", "", 0.3,
         "export canceled after 12.3s"},
        {"failure after cancel", JobKind::Export, true, [] { return Status(fail(Error("ffmpeg was killed"))); }, "canceled",
         "", 0.3, "export canceled after 12.3s"},
        {"exception", JobKind::Export, false, []() -> Status { throw std::runtime_error("out of luck"); }, "error",
         "out of luck", 0.3, "export failed after 12.3s: out of luck"},
        {"other kinds log nothing", JobKind::Proxy, false, [] { return Status(failf("nope")); }, "error", "nope", 0.3, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub;
        FakeClock clock;
        JobManager jm(hub, clock.fn());
        auto sub = hub.subscribe();
        Latch running;
        // Capturing starts before the job and ends after wait, because the log line appears when
        // the job ends, on a thread the test does not control.
        testing::internal::CaptureStderr();
        auto id = jm.start(c.kind, "T", "", [&](const Context& ctx, JobCtl& ctl) -> Status {
            ctl.progress("", 0.3);
            // Moved after the last report, so the expected 12.3 s can only come from the clock
            // being read again when the job ends.
            clock.advance(12300ms);
            running.release();
            // Blocks until the cancellation has arrived, so the result is surely returned after it
            // and the case does not depend on timing.
            if (c.cancel) ctx.wait();
            return c.result();
        });
        ASSERT_TRUE(running.wait());
        if (c.cancel) {
            EXPECT_TRUE(jm.cancel(id));
        }
        ASSERT_TRUE(jm.wait(10s));
        std::string log = testing::internal::GetCapturedStderr();

        auto j = jm.lookup(id);
        ASSERT_TRUE(j);
        EXPECT_EQ(jobStateText(j->State), c.state);
        EXPECT_EQ(j->ErrorText, c.error);
        EXPECT_DOUBLE_EQ(j->Progress, c.progress);
        EXPECT_EQ(j->ETA, 0);
        EXPECT_NEAR(j->Elapsed, 12.3, 1e-9);
        if (c.log.empty()) {
            EXPECT_EQ(log, "");
        } else {
            // The expected text is used as a regular expression, so its dots match any character.
            // A new case with brackets or other special characters would have to escape them.
            EXPECT_TRUE(std::regex_match(log, std::regex("\\d\\d:\\d\\d:\\d\\d " + c.log + "\n"))) << log;
        }

        // The final record reaches the pages exactly as it is stored, and nothing follows it.
        auto events = drainEvents(*sub);
        // Stops here on an empty list, since back() below needs at least one event.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().data, jobJSON(*j));
        EXPECT_FALSE(jm.cancel(id)) << "a finished job cannot be cancelled";
    }
}

// Starts a job that finishes at once and waits for it, one clock tick after the previous.
std::string startFinished(JobManager& jm, FakeClock& clock) {
    // Gives each job its own start time, so that which job is oldest is well defined when finished
    // ones are pruned.
    clock.advance(1ms);
    auto id = jm.start(JobKind::Proxy, "T", "", [](const Context&, JobCtl&) { return ok(); });
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(jm.wait(10s));
    return id;
}

// Pruning happens at each start, before the new job counts, and cuts the finished jobs down to 20.
// With 25 finished, four have already gone during the loop and the final start removes the fifth,
// leaving 20 + 1 = 21. A held job adds one to the table without using up a place among the 20.
TEST(ConcurrencyJobs, PruneKeepsTwentyFinishedAndEveryRunningJob) {
    struct Case {
        const char* name;
        int finished;          // finished before the final Start
        bool oldestRunning;    // a job that started before all of them is still running
        size_t tableAfter;     // jobs in the table after the final Start
        int firstFinishedLost; // how many of the oldest finished were removed
    };
    std::vector<Case> cases = {
        {"20 finished and one running: nothing removed", 20, true, 22, 0},
        {"21 finished: the first started goes", 21, false, 21, 1},
        {"a running oldest job is never the one removed", 21, true, 22, 1},
        {"25 finished: the five oldest go", 25, false, 21, 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub;
        FakeClock clock;
        JobManager jm(hub, clock.fn());
        Latch release;
        std::string runningID;
        if (c.oldestRunning)
            runningID = jm.start(JobKind::Proxy, "held", "s", [&](const Context&, JobCtl&) {
                release.wait();
                return ok();
            });
        // Finish jobs behind the held one's back: Wait() would block on it, so poll states.
        std::vector<std::string> finished;
        for (int i = 0; i < c.finished; i++) {
            clock.advance(1ms);
            auto id = jm.start(JobKind::Proxy, "T", "", [](const Context&, JobCtl&) { return ok(); });
            // Up to 10000 polls of 1 ms, so about 10 s at least. The record is sure to be there,
            // as nothing is started meanwhile that could prune it.
            for (int k = 0; k < 10000 && jm.lookup(id)->State == JobState::Running; k++) std::this_thread::sleep_for(1ms);
            ASSERT_NE(jobStateText(jm.lookup(id)->State), "running");
            finished.push_back(id);
        }
        clock.advance(1ms);
        // Held open on the same latch as the oldest job, so it is still running when the table is
        // counted.
        auto last = jm.start(JobKind::Proxy, "T", "", [&](const Context&, JobCtl&) {
            release.wait();
            return ok();
        });
        auto snap = jm.snapshot();
        EXPECT_EQ(snap.size(), c.tableAfter);
        // Jobs below firstFinishedLost must be gone and the others still there: with 5 lost of 25,
        // jobs 0 to 4 are missing and 5 to 24 are found.
        for (int i = 0; i < c.finished; i++)
            EXPECT_EQ(jm.lookup(finished[i]).has_value(), i >= c.firstFinishedLost) << "job " << i;
        if (c.oldestRunning) {
            EXPECT_TRUE(jm.lookup(runningID));
        }
        EXPECT_TRUE(jm.lookup(last));
        release.release();
        ASSERT_TRUE(jm.wait(10s));
    }
}

TEST(ConcurrencyJobs, PruningHappensOnlyInStart) {
    Hub hub;
    FakeClock clock;
    JobManager jm(hub, clock.fn());
    Latch release;
    // All 25 are held on one latch, so none is finished at any of these starts and there is
    // nothing to prune. They then finish together, and the table keeps all 25 until the next
    // start.
    for (int i = 0; i < 25; i++) {
        clock.advance(1ms);
        jm.start(JobKind::Proxy, "T", "", [&](const Context&, JobCtl&) {
            release.wait();
            return ok();
        });
    }
    release.release();
    ASSERT_TRUE(jm.wait(10s));
    EXPECT_EQ(jm.snapshot().size(), 25u);
    startFinished(jm, clock);
    EXPECT_EQ(jm.snapshot().size(), 21u) << "20 kept from before, plus the new one";
}

TEST(ConcurrencyJobs, LookupsCancelAndSnapshotOrder) {
    Hub hub;
    FakeClock clock;
    JobManager jm(hub, clock.fn());

    auto done = startFinished(jm, clock);  // kind export, finished
    Latch release;
    // Ends either on cancellation, which waitFor reports, or on the latch, which is polled with a
    // zero limit. This lets the test cancel one job and let the other finish normally. It returns
    // ok in both cases, so "canceled" has to come from the manager.
    auto hold = [&](const Context& ctx, JobCtl&) -> Status {
        while (!ctx.waitFor(1ms))
            if (release.wait(0ms)) return ok();
        return ok();
    };
    clock.advance(1ms);
    auto proxyA = jm.start(JobKind::Proxy, "A", "srcA", hold);
    auto exp = jm.start(JobKind::Export, "E", "", hold);  // same start time as proxyA

    std::regex hex12("[0-9a-f]{12}");
    for (auto& id : {done, proxyA, exp}) EXPECT_TRUE(std::regex_match(id, hex12)) << id;
    EXPECT_EQ(std::set<std::string>({done, proxyA, exp}).size(), 3u);

    // Kind and source must both match, and the job must not have ended: the same call finds
    // nothing once proxyA is done.
    EXPECT_EQ(jm.find(JobKind::Proxy, "srcA"), proxyA);
    EXPECT_EQ(jm.find(JobKind::Proxy, "srcB"), std::nullopt);
    EXPECT_EQ(jm.find(JobKind::Export, "srcA"), std::nullopt);
    EXPECT_TRUE(jm.anyRunning(JobKind::Export));
    EXPECT_TRUE(jm.anyRunning(JobKind::Proxy));

    // Ordered by start time. proxyA and exp share one, so this also checks that a tie keeps the
    // order in which they were started.
    auto snap = jm.snapshot();
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0].ID, done);
    EXPECT_EQ(snap[1].ID, proxyA);
    EXPECT_EQ(snap[2].ID, exp);

    // Unknown, empty and already finished ids are refused in the same way, with false.
    EXPECT_FALSE(jm.cancel("000000000000"));
    EXPECT_FALSE(jm.cancel(""));
    EXPECT_FALSE(jm.cancel(done));
    // Cancelling an export writes a log line, which is checked below. It says 0.0s because the
    // fake clock does not move after the job starts.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(jm.cancel(exp));
    release.release();
    ASSERT_TRUE(jm.wait(10s));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" export canceled after 0.0s\n"), std::string::npos);

    EXPECT_EQ(jobStateText(jm.lookup(exp)->State), "canceled");
    EXPECT_EQ(jobStateText(jm.lookup(proxyA)->State), "done");
    // Only finished jobs of that kind and source: none.
    EXPECT_EQ(jm.find(JobKind::Proxy, "srcA"), std::nullopt);
    EXPECT_FALSE(jm.anyRunning(JobKind::Export));
}

// Enqueued jobs of one kind run one at a time in order; a waiting one can be cancelled or
// removed without ever running, and counts as work for the idle check.
TEST(ConcurrencyJobs, QueuedJobsRunOneAtATimeInOrder) {
    Hub hub;
    FakeClock clock;
    JobManager jm(hub, clock.fn());
    auto sub = hub.subscribe();
    std::atomic<int> doneCalls{0};
    jm.setOnDone([&] { doneCalls++; });
    std::mutex mu;
    std::vector<std::string> ran;
    Latch releaseA, aStarted;
    // Builds a job function that records its name and, given a gate, reports that it has started
    // and then blocks. Name and gate are captured by value because job() has returned long before
    // the function runs.
    auto job = [&](std::string name, Latch* gate) {
        return [&, name, gate](const Context&, JobCtl&) -> Status {
            {
                // The proxy job runs beside the exports, so two threads may add to the list at
                // once.
                std::lock_guard lk(mu);
                ran.push_back(name);
            }
            if (gate) {
                aStarted.release();
                gate->wait();
            }
            return ok();
        };
    };
    auto a = jm.enqueue(JobKind::Export, "A", "", job("A", &releaseA));
    // Once A is known to be running, B, C and D are sure to find the export line occupied and have
    // to queue.
    ASSERT_TRUE(aStarted.wait());
    auto b = jm.enqueue(JobKind::Export, "B", "", job("B", nullptr));
    auto c = jm.enqueue(JobKind::Export, "C", "", job("C", nullptr));
    auto d = jm.enqueue(JobKind::Export, "D", "", job("D", nullptr));
    // Another kind is not held up by the export queue.
    auto proxy = jm.enqueue(JobKind::Proxy, "P", "s", job("P", nullptr));

    std::map<std::string, std::vector<std::string>> states;  // job id -> states published, in order
    std::vector<std::string> removed;
    // May be called repeatedly: it adds to what was collected before and folds repeated events
    // with the same state into one entry, so progress events do not matter.
    auto collect = [&] {
        for (auto& e : drainEvents(*sub)) {
            if (e.name == "jobRemoved") removed.push_back(e.data["id"]);
            else if (auto& l = states[e.data["id"]]; l.empty() || l.back() != e.data["state"]) l.push_back(e.data["state"]);
        }
    };
    collect();
    EXPECT_EQ(states[b], std::vector<std::string>{"queued"});
    EXPECT_EQ(jm.lookup(c)->State, JobState::Queued);
    EXPECT_FALSE(jm.remove(a)) << "a running job is cancelled, not removed";

    // Both calls keep a waiting job from running, but cancel leaves its record in the table as
    // canceled, while remove takes the record out and publishes jobRemoved.
    EXPECT_TRUE(jm.cancel(c));
    EXPECT_TRUE(jm.remove(d));
    EXPECT_EQ(jm.lookup(c)->State, JobState::Canceled);
    EXPECT_EQ(jm.lookup(d), std::nullopt);
    EXPECT_FALSE(jm.cancel(c)) << "already ended";
    EXPECT_TRUE(jm.anyRunning(JobKind::Export));

    // With A held, these 5 s pass while B is still queued. B's elapsed time of 0 below shows that
    // it counts from when it runs, not from when it was enqueued.
    clock.advance(5s);  // B waits this long; its own time starts when it runs
    releaseA.release();
    ASSERT_TRUE(jm.wait(10s));
    collect();
    {
        std::lock_guard lk(mu);
        // Where P lands in the list depends on thread timing, so it is taken out before the order
        // of the exports is compared.
        std::erase(ran, "P");
        EXPECT_EQ(ran, (std::vector<std::string>{"A", "B"}));
    }
    // The first state published for the proxy is already "running", so it never queued behind the
    // exports.
    EXPECT_EQ(states[proxy].front(), "running");
    EXPECT_EQ(states[b], (std::vector<std::string>{"queued", "running", "done"}));
    EXPECT_EQ(states[c], (std::vector<std::string>{"queued", "canceled"}));
    EXPECT_EQ(removed, std::vector<std::string>{d});
    EXPECT_EQ(jm.lookup(b)->Elapsed, 0);
    EXPECT_FALSE(jm.anyRunning(JobKind::Export));
    // A, B, P and C's cancellation; D was taken out of the queue and so ended too.
    EXPECT_EQ(doneCalls.load(), 5);
    EXPECT_TRUE(jm.remove(a));
    // Of the five jobs, D was removed while waiting and A after it ended, which leaves B, C and P.
    EXPECT_EQ(jm.snapshot().size(), 3u);
}

// Shutting down: the waiting jobs never start, the running one is cancelled.
TEST(ConcurrencyJobs, CancelAllDropsTheWaiting) {
    Hub hub;
    JobManager jm(hub);
    std::atomic<bool> bRan{false};
    // Ends only when cancelled, so it keeps the export line occupied and B cannot get its turn
    // before cancelAll.
    auto a = jm.enqueue(JobKind::Export, "A", "", [](const Context& ctx, JobCtl&) -> Status {
        ctx.wait();
        return ok();
    });
    auto b = jm.enqueue(JobKind::Export, "B", "", [&](const Context&, JobCtl&) -> Status {
        bRan = true;
        return ok();
    });
    // May come before A's function has reached its wait; the outcome is the same, since A is
    // cancelled either way.
    jm.cancelAll();
    ASSERT_TRUE(jm.wait(10s));
    EXPECT_FALSE(bRan.load());
    EXPECT_EQ(jm.lookup(a)->State, JobState::Canceled);
    EXPECT_EQ(jm.lookup(b)->State, JobState::Canceled);
}

TEST(ConcurrencyJobs, WaitGivesUpAtItsLimit) {
    Hub hub;
    JobManager jm(hub);
    Latch release;
    jm.start(JobKind::Proxy, "stubborn", "", [&](const Context&, JobCtl&) {
        release.wait();  // ignores its cancellation
        return ok();
    });
    jm.cancelAll();
    auto t0 = Clock::now();
    EXPECT_FALSE(jm.wait(50ms));
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 50ms);
    // A loose upper bound, so that a slow machine does not fail the test, yet far below the 10 s
    // the job would stay blocked.
    EXPECT_LT(waited, 5s);
    release.release();
    // The job uses the latch, which is destroyed before the manager, so the job has to be over
    // before the test returns.
    EXPECT_TRUE(jm.wait(10s));
    // With nothing left to run, even a zero limit succeeds: the limit matters only while there is
    // work.
    EXPECT_TRUE(jm.wait(0ms));
}

TEST(ConcurrencyJobs, OnDoneRunsAfterEachJobWithoutTheLock) {
    Hub hub;
    JobManager jm(hub);
    std::atomic<int> calls{0}, sawRunning{0};
    jm.setOnDone([&] {
        // Takes the manager's lock itself: would deadlock if called with it held.
        for (auto& j : jm.snapshot())
            if (j.State == JobState::Running) sawRunning++;
        calls++;
    });
    for (int i = 0; i < 4; i++) {
        jm.start(JobKind::Proxy, "P", std::to_string(i), [](const Context&, JobCtl&) { return ok(); });
        // Waiting each time keeps the jobs from overlapping, so a running job seen in the callback
        // could only be the one that is just ending. The count of 4 below also needs wait to
        // return after the callback, not before.
        ASSERT_TRUE(jm.wait(10s));
    }
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(sawRunning.load(), 0) << "onDone ran before the job's final state was set";
}

// The manager's end waits for a job that ignores its cancellation, and what the job still
// reports then reaches neither the hub nor onDone.
TEST(ConcurrencyJobs, ManagerEndJoinsAStubbornJob) {
    // Held by pointer so the test can end the manager at a chosen moment while the hub and its
    // subscriber live on to show what still arrives.
    auto hub = std::make_unique<Hub>();
    auto sub = hub->subscribe();
    auto jm = std::make_unique<JobManager>(*hub);
    Latch started, cancelled, release;
    std::atomic<bool> jobReturned{false}, returnedBeforeDestroyed{false};
    std::atomic<int> doneCalls{0};
    jm->setOnDone([&] { doneCalls++; });
    jm->start(JobKind::Proxy, "stubborn", "", [&](const Context& ctx, JobCtl& ctl) {
        started.release();
        ctx.wait();
        cancelled.release();
        release.wait();  // goes on although cancelled
        ctl.step("still going");
        ctl.progress("", 0.5);
        ctl.addOutput("/tmp/x.mp4");
        // Set as the last thing before returning. The destroyer reads it right after reset, so
        // true there means that reset waited for the job.
        jobReturned = true;
        return ok();
    });
    ASSERT_TRUE(started.wait());
    // Throws away the events of the normal start, so the final check sees just what was sent
    // later.
    drainEvents(*sub);
    // Needs a thread of its own: reset blocks until the job returns, and the job waits for a
    // release that comes from the test's thread. Done in line, it would stall until the latch's 10
    // s limit.
    std::jthread destroyer([&] {
        jm.reset();
        returnedBeforeDestroyed = jobReturned.load();
    });
    // Cancelled: the manager's end has begun, and must now wait for the job.
    ASSERT_TRUE(cancelled.wait());
    release.release();
    destroyer.join();
    EXPECT_TRUE(returnedBeforeDestroyed.load()) << "the manager's end did not wait for its job";
    EXPECT_EQ(doneCalls.load(), 0);
    EXPECT_TRUE(drainEvents(*sub).empty()) << "a job reported to the hub after its manager ended";
}

TEST(ConcurrencyJobs, ManyJobsReportingWhileOthersReadAndCancel) {
    Hub hub;
    JobManager jm(hub);
    auto sub = hub.subscribe();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            for (auto& j : jm.snapshot()) {
                // Cancels jobs past the halfway mark while they report. Finished ones have
                // progress 1 and match too, but for them cancel just returns false.
                if (j.Progress > 0.5) jm.cancel(j.ID);
                (void)jobJSON(j);
            }
            jm.find(JobKind::Proxy, "s3");
            jm.anyRunning(JobKind::Export);
            // Takes at most one message per round without waiting, so the queue is read while the
            // jobs publish into it.
            sub->next(Clock::now());
        }
    });
    // Half of the jobs are exports, which log a line when they end; capturing keeps those out of
    // the test's output.
    testing::internal::CaptureStderr();
    std::vector<std::string> ids;
    // Even numbers are exports and odd ones proxies, so "s3", which the reader looks up, is a
    // proxy that really exists.
    for (int i = 0; i < 16; i++)
        ids.push_back(jm.start(i % 2 ? JobKind::Proxy : JobKind::Export, "J", fmt::format("s{}", i),
                               [](const Context& ctx, JobCtl& ctl) -> Status {
                                   for (int k = 1; k <= 100 && !ctx.done(); k++) {
                                       ctl.progress("1x", k / 100.0);
                                       if (k % 25 == 0) ctl.step("step " + std::to_string(k));
                                       if (k % 40 == 0) ctl.addOutput("out" + std::to_string(k));
                                       // Makes an uncancelled job last at least 100 * 200 us = 20
                                       // ms, long enough for the jobs to overlap with each other
                                       // and with the reader.
                                       std::this_thread::sleep_for(200us);
                                   }
                                   // A cancelled job returns an error on purpose: the check below
                                   // that the error text is empty shows that the cancellation
                                   // hides it.
                                   return ctx.done() ? fail(ctx.err()) : ok();
                               }));
    ASSERT_TRUE(jm.wait(30s));
    testing::internal::GetCapturedStderr();
    stop = true;
    reader.join();
    for (auto& id : ids) {
        auto j = jm.lookup(id);
        ASSERT_TRUE(j);
        // Either ending is right, depending on whether the reader caught the job between half and
        // the end.
        EXPECT_TRUE(j->State == JobState::Done || j->State == JobState::Canceled) << jobStateText(j->State);
        EXPECT_TRUE(j->ErrorText.empty());
    }
}

// Compares the dumped text, so the order of the members is checked as well as their values.
// Progress, eta and elapsed are written even when zero; empty source, speed, step, error, outputs
// and loudness are left out.
TEST(JobJSON, MembersAndOmissions) {
    Job fresh;
    fresh.ID = "0123456789ab";
    fresh.Kind = JobKind::Export;
    fresh.Title = "Export 2 clips";
    fresh.State = JobState::Running;
    EXPECT_EQ(jobJSON(fresh).dump(),
              R"({"id":"0123456789ab","kind":"export","title":"Export 2 clips","state":"running",)"
              R"("progress":0.0,"eta":0.0,"elapsed":0.0})");

    Job full = fresh;
    full.SourceID = "fedcba987654";
    full.State = JobState::Error;
    full.Progress = 0.25;
    full.Speed = "2.01x";
    full.ETA = 7.5;
    full.Elapsed = 2.5;
    full.Step = "Cutting clip 1 of 2";
    full.ErrorText = "clip 1: no space left on device";
    full.Outputs = {"/v/a.mp4", "/v/b.mp4"};
    // In the order output, track, integrated, truePeak, range. The fractions are exact in binary,
    // so they print without rounding digits.
    full.Loudness = {{2, 1, -31.5, -12.25, 4.5}};
    EXPECT_EQ(jobJSON(full).dump(),
              R"({"id":"0123456789ab","kind":"export","title":"Export 2 clips","sourceId":"fedcba987654",)"
              R"("state":"error","progress":0.25,"speed":"2.01x","eta":7.5,"elapsed":2.5,)"
              R"("step":"Cutting clip 1 of 2","error":"clip 1: no space left on device",)"
              R"("outputs":["/v/a.mp4","/v/b.mp4"],)"
              R"("loudness":[{"output":2,"track":1,"integrated":-31.5,"truePeak":-12.25,"range":4.5}]})");
}

}  // namespace

namespace {

// Address space in use by this process, in KiB, read from Linux's /proc; -1 if the line is
// missing. stol skips the blanks after the 7 characters of "VmSize:" and stops at the unit.
long vmSizeKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

}  // namespace

// No thread to be had (an address-space limit leaves no room for a thread's stack): the job
// ends in the error state and the program goes on. Run in a child process, whose limit
// cannot disturb the other tests.
TEST(JobsLimits, NoThreadForAJobFailsThatJobOnly) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's own mappings fail under an address-space limit";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code alone, because a failed EXPECT here would be
    // recorded in the child's memory and never reach the parent.
    if (pid == 0) {
        Hub hub;
        JobManager jm(hub);
        rlimit lim{};
        // Leaves 2 MiB above what is already mapped, less than the usual 8 MiB thread stack on
        // Linux, while small allocations still have room.
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(vmSizeKiB() + 2048) * 1024;
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
        // Stacks the library keeps from ended threads need no new memory: use them all up.
        std::promise<void> never;
        // The promise is never fulfilled, so each thread holding a copy blocks for good and keeps
        // its stack.
        std::shared_future<void> hold = never.get_future().share();
        std::vector<std::thread> hogs;
        // std::thread throws system_error when no thread can be made, and that is the condition
        // the loop is after: from here on the manager cannot get one either.
        try {
            for (int i = 0; i < 10000; i++) hogs.emplace_back([hold] { hold.wait(); });
        } catch (const std::system_error&) {
        }
        // Creating all 10000 means the limit did not bite, so the rest would prove nothing.
        if (hogs.size() >= 10000) _exit(14);
        bool ran = false;
        auto id = jm.start(JobKind::Export, "T", "", [&](const Context&, JobCtl&) {
            ran = true;
            return ok();
        });
        // A job that got no thread must not stay counted as work, or this wait would run into its
        // limit.
        if (!jm.wait(std::chrono::seconds(10))) _exit(11);
        auto j = jm.lookup(id);
        if (!j || ran) _exit(12);
        // Compares just the beginning of the text, as the rest describes the system's error and
        // may vary.
        if (j->State != JobState::Error || j->ErrorText.rfind("could not start the job: ", 0) != 0) _exit(13);
        // _exit runs no destructors: destroying the blocked threads would call std::terminate, as
        // they were never joined. It also skips the exit handlers inherited from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An exception that escaped in the child would abort it, which shows up here as a signal
    // instead of an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 hung, 12 no record or the job ran, 13 wrong state, 14 no limit";
}
