#include "jobs/jobs.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <system_error>
#include <thread>

#include "util/log.hpp"
#include "platform/random.hpp"
#include "util/json.hpp"

#define TRIMORA_ENUM_CASE(name, text) \
    case name:                        \
        return text;

std::string_view jobKindText(JobKind k) {
    using enum JobKind;
    switch (k) { TRIMORA_JOB_KINDS(TRIMORA_ENUM_CASE) }
    return "";
}

std::string_view jobStateText(JobState s) {
    using enum JobState;
    switch (s) { TRIMORA_JOB_STATES(TRIMORA_ENUM_CASE) }
    return "";
}

#undef TRIMORA_ENUM_CASE

Json jobJSON(const Job& j) {
    Json o;
    o["id"] = j.ID;
    o["kind"] = jobKindText(j.Kind);
    o["title"] = j.Title;
    putOmitEmpty(o, "sourceId", j.SourceID);
    o["state"] = jobStateText(j.State);
    o["progress"] = j.Progress;
    putOmitEmpty(o, "speed", j.Speed);
    o["eta"] = j.ETA;
    o["elapsed"] = j.Elapsed;
    putOmitEmpty(o, "step", j.Step);
    putOmitEmpty(o, "error", j.ErrorText);
    putOmitEmpty(o, "outputs", j.Outputs);
    if (!j.Loudness.empty()) {
        Json all = Json::array();
        for (auto& l : j.Loudness)
            all.push_back({{"output", l.output}, {"track", l.track}, {"integrated", l.integrated},
                           {"truePeak", l.truePeak}, {"range", l.range}});
        o["loudness"] = std::move(all);
    }
    return o;
}

namespace {

// The manager's handle given to each job: reports land in the job's record under the lock.
class ManagedJobCtl final : public JobCtl {
public:
    ManagedJobCtl(std::shared_ptr<JobCore> m, std::shared_ptr<Job> job) : m(std::move(m)), job(std::move(job)) {}
    void step(std::string text) override;
    void progress(std::string speed, double fraction) override;
    void addOutput(std::string path) override;
    void addLoudness(MeasuredLoudness measured) override;

private:
    std::shared_ptr<JobCore> m;
    std::shared_ptr<Job> job;
};

}  // namespace

// Everything the job tasks touch. Owned jointly by the manager and the running tasks, so a
// task that outlives the manager (it ignored its cancellation) still finds valid memory.
struct JobCore : std::enable_shared_from_this<JobCore> {
    using Clock = Job::Clock;
    struct Waiting {
        std::shared_ptr<Job> job;
        JobFunc fn;
    };

    std::mutex mu;  // guards everything below and every field of every job
    std::map<std::string, std::shared_ptr<Job>> jobs;
    Hub* hub;  // null once the manager is gone
    std::function<void()> onDone;
    std::function<Clock::time_point()> now;
    uint64_t nextSeq = 0;
    int running = 0;       // job tasks not yet finished
    int outsideCalls = 0;  // hub or onDone calls in progress, which the destructor waits out
    std::condition_variable changed;
    std::map<std::string, std::jthread> threads;  // by job id, until joined
    std::vector<std::string> returned;            // jobs whose thread has nothing left to do
    std::map<JobKind, std::deque<Waiting>> queues;  // enqueued jobs not yet started, oldest first

    JobCore(Hub& h, std::function<Clock::time_point()> clock) : hub(&h), now(std::move(clock)) {}

    double secondsSinceLocked(const Job& j) { return std::chrono::duration<double>(now() - j.started).count(); }

    void publish(const std::shared_ptr<Job>& job, bool forced) {
        std::unique_lock lk(mu);
        auto t = now();
        if (!forced && job->lastSent && t - *job->lastSent < JobManager::kThrottle) return;
        job->lastSent = t;
        Job copy = *job;
        lk.unlock();
        send("job", jobJSON(copy));
    }

    // Called without the lock.
    void send(const std::string& event, const Json& data) {
        std::unique_lock lk(mu);
        Hub* h = hub;
        if (!h) return;
        outsideCalls++;
        lk.unlock();
        h->publish(event, data);
        lk.lock();
        if (--outsideCalls == 0) changed.notify_all();
    }

    std::shared_ptr<Job> fileNewLocked(JobKind kind, std::string title, std::string sourceID) {
        auto job = std::make_shared<Job>();
        job->Kind = kind;
        job->Title = std::move(title);
        job->SourceID = std::move(sourceID);
        job->ctx = Context::withCancel(Context::background());
        do job->ID = randomHex(6);
        while (jobs.count(job->ID));
        job->started = now();
        job->seq = nextSeq++;
        jobs.emplace(job->ID, job);
        return job;
    }

    // A job of `kind` runs, or one waits its turn.
    bool busyLocked(JobKind kind) const {
        if (auto q = queues.find(kind); q != queues.end() && !q->second.empty()) return true;
        for (auto& [id, j] : jobs)
            if (j->Kind == kind && j->State == JobState::Running) return true;
        return false;
    }

    // Takes a waiting job out of its queue; it has ended without running.
    void dropQueuedLocked(const std::shared_ptr<Job>& job) {
        auto& q = queues[job->Kind];
        std::erase_if(q, [&](const Waiting& w) { return w.job == job; });
        job->State = JobState::Canceled;
        job->ETA = 0;
    }

    // The next waiting job of `kind`, marked running and counted; nothing once the manager is
    // gone (its destructor joins only the threads it found).
    std::optional<Waiting> takeNextLocked(JobKind kind) {
        auto q = queues.find(kind);
        if (!hub || q == queues.end() || q->second.empty()) return std::nullopt;
        Waiting w = std::move(q->second.front());
        q->second.pop_front();
        w.job->State = JobState::Running;
        w.job->started = now();  // elapsed time and ETA count from here, not from the wait
        running++;
        return w;
    }

    // Publishes the counted, running job and starts its task on a thread of its own.
    void launch(const std::shared_ptr<Job>& job, JobFunc fn) {
        publish(job, true);
        try {
            std::jthread t(JobCore::runTask, shared_from_this(), job, std::move(fn));
            std::lock_guard lk(mu);
            threads.emplace(job->ID, std::move(t));
        } catch (const std::system_error& e) {
            // No thread (a process limit, no memory): this job fails, the program goes on.
            finish(job, fail(errorf("could not start the job: {}", e.what())));
        }
    }

    void pruneLocked() {
        std::vector<std::shared_ptr<Job>> finished;
        for (auto& [id, j] : jobs)
            if (j->State != JobState::Running && j->State != JobState::Queued) finished.push_back(j);
        if (finished.size() <= JobManager::kKeepFinished) return;
        std::sort(finished.begin(), finished.end(), [](auto& a, auto& b) {
            return a->started != b->started ? a->started < b->started : a->seq < b->seq;
        });
        for (size_t i = 0; i + JobManager::kKeepFinished < finished.size(); i++) jobs.erase(finished[i]->ID);
    }

    void callOnDone() {
        std::unique_lock lk(mu);
        auto fn = onDone;
        if (!fn) return;
        outsideCalls++;
        lk.unlock();
        fn();
        lk.lock();
        if (--outsideCalls == 0) changed.notify_all();
    }

    // The end of a job task: final state, log line, publish, onDone, release.
    void finish(const std::shared_ptr<Job>& job, const Status& result) {
        JobKind kind;
        JobState state;
        std::string errText;
        double elapsed = 0;
        {
            std::lock_guard lk(mu);
            job->Elapsed = secondsSinceLocked(*job);
            job->ETA = 0;
            if (job->ctx.done()) {
                job->State = JobState::Canceled;
            } else if (!result) {
                job->State = JobState::Error;
                job->ErrorText = result.error().message();
            } else {
                job->State = JobState::Done;
                job->Progress = 1;
            }
            kind = job->Kind;
            state = job->State;
            errText = job->ErrorText;
            elapsed = job->Elapsed;
        }
        if (kind == JobKind::Export) {
            if (!result && state == JobState::Error) logLine("export failed after {:.1f}s: {}", elapsed, errText);
            else logLine("export {} after {:.1f}s", jobStateText(state), elapsed);
        }
        publish(job, true);
        job->ctx.cancel();
        std::optional<Waiting> next;
        {
            std::lock_guard lk(mu);
            next = takeNextLocked(kind);
        }
        if (next) launch(next->job, std::move(next->fn));
        // After the next job has started, so the idle check finds it running; before this task
        // stops counting, so wait() covers it.
        callOnDone();
        std::lock_guard lk(mu);
        if (--running == 0) changed.notify_all();
    }

    static void runTask(std::shared_ptr<JobCore> core, std::shared_ptr<Job> job, JobFunc fn) {
        ManagedJobCtl ctl(core, job);
        Status result;
        try {
            result = fn(job->ctx, ctl);
        } catch (const std::exception& e) {
            // A job's failure must never escape its task and end the program.
            result = fail(Error(e.what()));
        }
        core->finish(job, result);
        std::lock_guard lk(core->mu);
        core->returned.push_back(job->ID);
    }

    // Threads of jobs that have returned, taken out of the table to be joined without the lock.
    std::vector<std::jthread> takeReturnedLocked() {
        std::vector<std::jthread> out;
        // A job may return before Start has filed its thread; its id then waits here.
        std::erase_if(returned, [&](const std::string& id) {
            auto it = threads.find(id);
            if (it == threads.end()) return false;
            out.push_back(std::move(it->second));
            threads.erase(it);
            return true;
        });
        return out;
    }
};

void ManagedJobCtl::step(std::string text) {
    {
        std::lock_guard lk(m->mu);
        job->Step = std::move(text);
    }
    m->publish(job, true);
}

void ManagedJobCtl::progress(std::string speed, double fraction) {
    // NaN (a zero duration divided by itself) would reach the page as null.
    if (!(fraction > 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    {
        std::lock_guard lk(m->mu);
        double e = m->secondsSinceLocked(*job);
        job->Progress = fraction;
        job->Speed = std::move(speed);
        job->Elapsed = e;
        if (fraction > 0.01) job->ETA = e / fraction * (1 - fraction);
    }
    m->publish(job, false);
}

void ManagedJobCtl::addOutput(std::string path) {
    std::lock_guard lk(m->mu);
    job->Outputs.push_back(std::move(path));
}

void ManagedJobCtl::addLoudness(MeasuredLoudness measured) {
    {
        std::lock_guard lk(m->mu);
        measured.output = static_cast<int>(job->Outputs.size()) + 1;
        job->Loudness.push_back(measured);
    }
    m->publish(job, true);
}

JobManager::JobManager(Hub& hub, std::function<Clock::time_point()> now)
    : core_(std::make_shared<JobCore>(hub, std::move(now))) {}

JobManager::~JobManager() {
    {
        // Detached first, so nothing a cancelled job still reports reaches the owner's objects.
        std::unique_lock lk(core_->mu);
        core_->hub = nullptr;
        core_->onDone = nullptr;
        core_->changed.wait(lk, [&] { return core_->outsideCalls == 0; });
    }
    cancelAll();
    std::map<std::string, std::jthread> threads;
    {
        std::lock_guard lk(core_->mu);
        threads.swap(core_->threads);
        core_->returned.clear();
    }
    // Joined here, without the lock the ending jobs still take.
    threads.clear();
}

void JobManager::setOnDone(std::function<void()> fn) {
    std::lock_guard lk(core_->mu);
    core_->onDone = std::move(fn);
}

std::string JobManager::start(JobKind kind, std::string title, std::string sourceID, JobFunc fn) {
    std::shared_ptr<Job> job;
    std::vector<std::jthread> ended;
    {
        std::lock_guard lk(core_->mu);
        job = core_->fileNewLocked(kind, std::move(title), std::move(sourceID));
        core_->pruneLocked();
        core_->running++;
        ended = core_->takeReturnedLocked();
    }
    ended.clear();  // joins threads that have already returned
    core_->launch(job, std::move(fn));
    return job->ID;
}

std::string JobManager::enqueue(JobKind kind, std::string title, std::string sourceID, JobFunc fn) {
    std::shared_ptr<Job> job;
    std::vector<std::jthread> ended;
    bool waits;
    {
        std::lock_guard lk(core_->mu);
        waits = core_->busyLocked(kind);
        job = core_->fileNewLocked(kind, std::move(title), std::move(sourceID));
        core_->pruneLocked();
        if (waits) {
            job->State = JobState::Queued;
            core_->queues[kind].push_back({job, std::move(fn)});
        } else {
            core_->running++;
        }
        ended = core_->takeReturnedLocked();
    }
    ended.clear();
    if (waits) core_->publish(job, true);
    else core_->launch(job, std::move(fn));
    return job->ID;
}

std::vector<Job> JobManager::snapshot() const {
    std::vector<Job> out;
    {
        std::lock_guard lk(core_->mu);
        out.reserve(core_->jobs.size());
        for (auto& [id, j] : core_->jobs) out.push_back(*j);
    }
    std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) {
        return a.started != b.started ? a.started < b.started : a.seq < b.seq;
    });
    return out;
}

bool JobManager::cancel(const std::string& id) {
    Context ctx = Context::background();
    std::shared_ptr<Job> dropped;
    {
        std::lock_guard lk(core_->mu);
        auto it = core_->jobs.find(id);
        if (it == core_->jobs.end()) return false;
        if (it->second->State == JobState::Queued) {
            dropped = it->second;
            core_->dropQueuedLocked(dropped);
        } else if (it->second->State != JobState::Running) {
            return false;
        }
        ctx = it->second->ctx;
    }
    // Outside the lock: cancellation runs callbacks (killing children) that may report back.
    ctx.cancel();
    if (dropped) {
        core_->publish(dropped, true);
        core_->callOnDone();
    }
    return true;
}

void JobManager::cancelAll() {
    std::vector<Context> running;
    std::vector<std::shared_ptr<Job>> dropped;
    {
        std::lock_guard lk(core_->mu);
        // The waiting first, so no ending job hands its turn to one of them.
        for (auto& [kind, q] : core_->queues)
            for (auto& w : q) dropped.push_back(w.job);
        for (auto& j : dropped) core_->dropQueuedLocked(j);
        for (auto& [id, j] : core_->jobs)
            if (j->State == JobState::Running) running.push_back(j->ctx);
    }
    for (auto& c : running) c.cancel();
    for (auto& j : dropped) core_->publish(j, true);
}

bool JobManager::remove(const std::string& id) {
    bool wasQueued = false;
    {
        std::lock_guard lk(core_->mu);
        auto it = core_->jobs.find(id);
        if (it == core_->jobs.end() || it->second->State == JobState::Running) return false;
        if (it->second->State == JobState::Queued) {
            wasQueued = true;
            core_->dropQueuedLocked(it->second);
        }
        core_->jobs.erase(it);
    }
    core_->send("jobRemoved", Json{{"id", id}});
    if (wasQueued) core_->callOnDone();
    return true;
}

std::optional<std::string> JobManager::find(JobKind kind, const std::string& sourceID) const {
    std::lock_guard lk(core_->mu);
    for (auto& [id, j] : core_->jobs)
        if (j->State == JobState::Running && j->Kind == kind && j->SourceID == sourceID) return id;
    return std::nullopt;
}

bool JobManager::anyRunning(JobKind kind) const {
    std::lock_guard lk(core_->mu);
    for (auto& [id, j] : core_->jobs)
        if ((j->State == JobState::Running || j->State == JobState::Queued) && j->Kind == kind) return true;
    return false;
}

bool JobManager::wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(core_->mu);
    return core_->changed.wait_for(lk, limit, [&] { return core_->running == 0; });
}

std::optional<Job> JobManager::lookup(const std::string& id) const {
    std::lock_guard lk(core_->mu);
    auto it = core_->jobs.find(id);
    if (it == core_->jobs.end()) return std::nullopt;
    return *it->second;
}
