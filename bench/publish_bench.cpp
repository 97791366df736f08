// Cost of one Publish with N open event streams, each drained by its own reader thread as the
// stream handlers do, and of the progress path from a job (JobCtl::Progress -> publish).
// Prints figures only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "jobs/jobs.hpp"

using Clock = std::chrono::steady_clock;

static double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1)))];
}

int main() {
    // Back to back (readers still busy with the last message) and spaced (every reader asleep
    // when the next message comes: the usual case, with the throttle at 200 ms per job).
    for (bool spaced : {false, true})
    for (int subs : {0, 1, 50, 200}) {
        Hub hub;
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        std::vector<std::shared_ptr<Subscriber>> queues;
        for (int i = 0; i < subs; i++) {
            queues.push_back(hub.subscribe());
            readers.emplace_back([&, q = queues.back()] {
                while (!stop) q->next(Clock::now() + std::chrono::milliseconds(50));
            });
        }
        Job j;
        j.ID = "0123456789ab";
        j.Kind = JobKind::Export;
        j.Title = "Export 3 clips to holiday-final.mp4";
        j.State = JobState::Running;
        j.Progress = 0.4217;
        j.Speed = "3.47x";
        j.ETA = 12.5;
        j.Elapsed = 8.3;
        j.Step = "Cutting clip 2 of 3";
        Json value = jobJSON(j);
        std::vector<double> us;
        for (int k = 0; k < (spaced ? 2000 : 20000); k++) {
            auto t0 = Clock::now();
            hub.publish("job", value);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (spaced) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            else if (k % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let readers drain
        }
        stop = true;
        for (auto& t : readers) t.join();
        uint64_t dropped = 0;
        for (auto& q : queues) dropped += q->dropped();
        std::printf("%-34s %10.2f %10.2f %10.2f   drops %llu\n",
                    ((spaced ? "publish, spaced, " : "publish, ") + std::to_string(subs) + " streams (us)").c_str(), percentile(us, 0.5),
                    percentile(us, 0.99), percentile(us, 0.999), static_cast<unsigned long long>(dropped));
    }

    // The progress path a running export takes for every ffmpeg progress block.
    Hub hub;
    std::vector<std::shared_ptr<Subscriber>> queues;
    for (int i = 0; i < 50; i++) queues.push_back(hub.subscribe());
    JobManager jobs(hub);
    std::vector<double> us;
    jobs.start(JobKind::Export, "bench", "", [&](const Context&, JobCtl& ctl) -> Status {
        for (int k = 0; k < 20000; k++) {
            auto t0 = Clock::now();
            ctl.progress("2.0x", k / 20000.0);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return ok();
    });
    jobs.wait(std::chrono::seconds(60));
    std::printf("%-34s %10.2f %10.2f %10.2f\n", "Progress, throttled, 50 streams (us)", percentile(us, 0.5),
                percentile(us, 0.99), percentile(us, 0.999));
    return 0;
}
