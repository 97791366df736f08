/*
 * Runs a plan of ffmpeg passes, one thread per pass, while the calling thread schedules them.
 * Scheduler and pass threads meet in a PassBoard under its mutex: a finishing pass lowers the
 * running count and wakes the scheduler, which then starts the next pass or stops. The first
 * failure cancels a token shared by the passes, and all threads are joined before the result is
 * read.
 */
#include "export/passes.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"

Status writePlannedFiles(const std::vector<PlannedFile>& files) {
    for (auto& f : files)
        if (auto st = platform::writeTextFile(f.path, f.text); !st) return st;
    return ok();
}

namespace {

// The shared state of one runPasses call; every member is guarded by `mu`.
class PassBoard {
public:
    // Keeps references to `passes` and `order`, so both must outlive the board.
    PassBoard(const std::vector<Pass>& passes, const std::vector<size_t>& order, PassProgress progress)
        : passes(passes), order(order), progress(progress), reached(passes.size(), 0.0), finished(passes.size(), false) {}

    std::mutex mu;
    std::condition_variable changed;
    size_t running = 0;
    std::optional<Error> failed;

    void reachedLocked(size_t i, const std::string& speed, double t) {
        // The maximum keeps the bar from moving back when ffmpeg reports an earlier time.
        reached[i] = std::max(reached[i], t);
        if (!speed.empty()) lastSpeed = speed;
        reportLocked();
    }

    void finishedLocked(size_t i) {
        finished[i] = true;
        running--;
        reportLocked();
        showStepLocked();
        changed.notify_all();
    }

    // The step of the earliest unfinished pass, when it has one and it is new.
    void showStepLocked() {
        for (size_t i : order) {
            if (finished[i]) continue;
            const std::string& s = passes[i].step;
            if (!s.empty() && s != shown) progress.ctl.step(shown = s);
            // Stops at the earliest unfinished pass even when its step is empty, so a later pass's
            // text is not shown early.
            return;
        }
    }

private:
    void reportLocked() {
        // With done 10, total 40, a finished pass of weight 20 and one of weight 10 that reached
        // 4, this gives 34 / 40 = 0.85. The cap stops a pass that overruns its weight from taking
        // another's share.
        double at = progress.done;
        for (size_t i = 0; i < passes.size(); i++)
            at += finished[i] ? passes[i].weight : std::min(reached[i], passes[i].weight);
        progress.ctl.progress(lastSpeed, progress.total > 0 ? at / progress.total : 0);
    }

    const std::vector<Pass>& passes;
    const std::vector<size_t>& order;
    PassProgress progress;
    std::vector<double> reached;  // output time each pass has reported
    std::vector<bool> finished;
    std::string lastSpeed, shown;
};

}  // namespace

Status runPasses(const Context& ctx, const Tools& tools, const std::vector<Pass>& passes, size_t maxChildren,
                 PassProgress progress) {
    std::vector<size_t> order(passes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return passes[a].group < passes[b].group; });
    // With a bound of 0 nothing could start and the loop below would wait forever.
    maxChildren = std::max<size_t>(maxChildren, 1);

    // Its own token, so that one failure ends the passes beside it.
    Context run = Context::withCancel(ctx);
    PassBoard board(passes, order, progress);
    std::vector<std::jthread> threads;
    auto one = [&](size_t i) {
        auto st = tools.runFFmpeg(run, passes[i].args, [&board, i](const std::string& speed, double t) {
            std::lock_guard lk(board.mu);
            board.reachedLocked(i, speed, t);
        });
        std::lock_guard lk(board.mu);
        // A pass ended by another's failure or by the caller has nothing of its own to tell.
        if (!st && !board.failed && !run.done()) {
            const Error& e = st.error();
            board.failed = passes[i].label.empty() || e.contextEnded() ? e : wrap(passes[i].label, e);
            run.cancel();
        }
        board.finishedLocked(i);
    };
    {
        std::unique_lock lk(board.mu);
        board.showStepLocked();
        size_t next = 0;
        int group = 0;
        for (;;) {
            if (board.failed || run.done() || (next == order.size() && board.running == 0)) break;
            // A new group opens once nothing is running: groups 0, 0, 1 with room for three still
            // hold the third pass back until both others end.
            const bool startable = next < order.size() && board.running < maxChildren &&
                                   (board.running == 0 || passes[order[next]].group == group);
            if (!startable) {
                // Something is running whenever this is reached, so a wake-up will come;
                // cancellation too is noticed through the passes it ends.
                board.changed.wait(lk);
                continue;
            }
            const size_t i = order[next++];
            group = passes[i].group;
            // Counted before the thread exists, because finishedLocked takes it off again.
            board.running++;
            try {
                threads.emplace_back(one, i);
            } catch (const std::system_error& e) {
                board.running--;
                board.failed = Error(std::string("could not start a thread: ") + e.what());
            }
        }
    }
    // Every child goes before this returns, however the run ended.
    run.cancel();
    // Clearing joins the threads. The lock had to be released first, since they need it to finish.
    threads.clear();
    if (ctx.done()) return fail(ctx.err());
    if (board.failed) return fail(*board.failed);
    return ok();
}
