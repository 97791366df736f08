#pragma once
// Background jobs (exports, preview proxies): one task each, a public record published as a
// "job" event on every change, cancellation through the job's Context, and a table that
// forgets the oldest finished jobs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/hub.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

// Every job kind and its text on the page; adding a kind is one line here.
#define TRIMORA_JOB_KINDS(X) \
    X(Export, "export")      \
    X(Proxy, "proxy")        \
    X(Waveform, "waveform")  \
    X(Filmstrip, "filmstrip")  \
    X(Analysis, "analysis")

#define TRIMORA_JOB_STATES(X) \
    X(Queued, "queued")       \
    X(Running, "running")     \
    X(Done, "done")           \
    X(Error, "error")         \
    X(Canceled, "canceled")

#define TRIMORA_ENUM_MEMBER(name, text) name,
enum class JobKind { TRIMORA_JOB_KINDS(TRIMORA_ENUM_MEMBER) };
enum class JobState { TRIMORA_JOB_STATES(TRIMORA_ENUM_MEMBER) };
#undef TRIMORA_ENUM_MEMBER

std::string_view jobKindText(JobKind k);
std::string_view jobStateText(JobState s);

// The loudness an export measured of one audio track before levelling it: integrated (LUFS),
// true peak (dBTP) and range (LU); `output` and `track` count from 1.
struct MeasuredLoudness {
    int output = 0;
    int track = 0;
    double integrated = 0;
    double truePeak = 0;
    double range = 0;
};

struct Job {
    using Clock = std::chrono::steady_clock;

    std::string ID;
    JobKind Kind = JobKind::Export;
    std::string Title;
    std::string SourceID;
    JobState State = JobState::Running;
    double Progress = 0;
    std::string Speed;
    double ETA = 0;
    double Elapsed = 0;
    std::string Step;
    std::string ErrorText;  // why it failed, for the user
    std::vector<std::string> Outputs;
    std::vector<MeasuredLoudness> Loudness;

    // Private to the manager.
    Context ctx = Context::background();  // the job's cancellation token
    Clock::time_point started{};
    std::optional<Clock::time_point> lastSent;
    uint64_t seq = 0;  // start order, for equal start times
};

// The record the page receives; members marked optional are left out when empty.
Json jobJSON(const Job& j);

// What a running job reports to: its step text, its progress (with ffmpeg's speed text) and its
// finished outputs. The manager hands each job its own; tests may pass a double.
class JobCtl {
public:
    virtual ~JobCtl() = default;

    // Sets the step text and publishes at once.
    virtual void step(std::string text) = 0;
    // Clamps `fraction` to 0..1, updates elapsed time and ETA; published at most every 200 ms.
    virtual void progress(std::string speed, double fraction) = 0;
    // Appended to the outputs; carried by the next publish.
    virtual void addOutput(std::string path) = 0;
    // Appended to the measurements, published at once; its output is the one being written
    // (the number of outputs added so far, plus one).
    virtual void addLoudness(MeasuredLoudness measured) = 0;
};

struct JobCore;

// Success, or an error whose text becomes the job's "error". Must stop soon after `ctx` ends.
using JobFunc = std::function<Status(const Context& ctx, JobCtl& ctl)>;

class JobManager {
public:
    using Clock = Job::Clock;
    static constexpr size_t kKeepFinished = 20;
    static constexpr std::chrono::milliseconds kThrottle{200};

    // `now` is replaceable so tests can drive the throttle and the ETA without sleeping.
    explicit JobManager(Hub& hub, std::function<Clock::time_point()> now = Clock::now);
    // Cancels what still runs, detaches from the hub and onDone, then joins every job's
    // thread (a job that ignores its cancellation holds this up; the program's exit bound
    // covers that case).
    ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    // Called without any lock after each job has ended (the App's idle check).
    void setOnDone(std::function<void()> fn);

    // Starts `fn` on a thread of its own; returns the new job's identifier. When no thread can
    // be made the job ends at once in the error state.
    std::string start(JobKind kind, std::string title, std::string sourceID, JobFunc fn);
    // As start, but jobs of one kind that come this way run one at a time in the order given:
    // while another such job runs or waits, this one waits in the queued state.
    std::string enqueue(JobKind kind, std::string title, std::string sourceID, JobFunc fn);

    // Copies of all jobs, oldest start first.
    std::vector<Job> snapshot() const;
    // True when the job exists and is running or waiting; a running job's token is then
    // cancelled, a waiting one ends at once as canceled without having run.
    bool cancel(const std::string& id);
    void cancelAll();
    // Forgets a job that is not running (a waiting one is cancelled first) and tells every page
    // with a "jobRemoved" event; false when there is no such job or it runs.
    bool remove(const std::string& id);
    // Identifier of a running job of `kind` for `sourceID`.
    std::optional<std::string> find(JobKind kind, const std::string& sourceID) const;
    // Running or waiting: work the program still has to do.
    bool anyRunning(JobKind kind) const;
    // Returns when every job task has finished or `limit` has passed; true in the first case.
    bool wait(std::chrono::milliseconds limit);

    // A copy of one job's record.
    std::optional<Job> lookup(const std::string& id) const;

private:
    std::shared_ptr<JobCore> core_;
};
