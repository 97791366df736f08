/*
 * Answers three HTTP requests: start an export, start a remux, or report what an export would do.
 * The two that start jobs check the tools, parse the body and prepare the work, then hold startMu
 * from the pending-output check through the enqueue, which records the job's outputs in
 * plannedOutputs. The check handler goes through the same preparation but locks just long enough
 * to look for a clash, and puts refusals in its reply body instead of an error status. All three
 * share plannedOutputs and prune it whenever they look for a clash.
 */
#include "export/handler.hpp"

#include <filesystem>
#include <chrono>
#include <map>
#include <string>
#include <vector>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "export/copy_ends.hpp"
#include "export/names.hpp"
#include "export/open_gop.hpp"
#include "export/prepare.hpp"
#include "export/remux.hpp"
#include "export/runner.hpp"
#include "export/split_moves.hpp"
#include "export/validate.hpp"
#include "fs/paths.hpp"
#include "http/json_reply.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"

namespace fs = std::filesystem;

namespace {
// Held from the pending-outputs check to the job's filing, so two requests arriving together
// cannot both claim one file.
std::mutex startMu;
// What each export job posted will write, by job id, while it may still write it (under startMu).
std::map<std::string, std::vector<std::string>> plannedOutputs;

// An output of `outputs` that a waiting or running export will write; forgets finished ones.
std::optional<std::string> pendingOutputLocked(JobManager& jobs, const std::vector<std::string>& outputs) {
    // Entries are erased nowhere else, so this pass at each lookup is what keeps the map from
    // growing. A job the manager no longer knows counts as finished.
    std::erase_if(plannedOutputs, [&](auto& e) {
        auto j = jobs.lookup(e.first);
        return !j || (j->State != JobState::Queued && j->State != JobState::Running);
    });
    // Case is folded where the platform's file names fold it. The path returned is the request's
    // own spelling, which then appears in the refusal.
    for (auto& [id, planned] : plannedOutputs)
        for (auto& o : outputs)
            for (auto& p : planned)
                if (samePath(o, p, platform::namesFoldCase())) return o;
    return std::nullopt;
}

std::string pendingOutputText(const std::string& path) {
    return fmt::format("an export waiting or running already writes {}", goQuote(path));
}

// Refuses (409 with "exists") outputs already present unless the request may replace them.
bool refuseExistingOutputs(http::ResponseWriter& w, const std::vector<std::string>& outputs, bool overwrite) {
    // Overwriting skips just this look at the disk; callers have already refused a clash with a
    // pending job.
    if (overwrite) return false;
    Json exists = Json::array();
    for (auto& o : outputs) {
        std::error_code sec;
        // symlink_status examines the link itself, so a link whose target is gone still counts as
        // an existing output. With an error code, a failed lookup does not throw.
        if (fs::exists(fs::symlink_status(fsPath(o), sec))) exists.push_back(o);
    }
    if (exists.empty()) return false;
    writeErrorData(w, 409, "output file already exists", Json{{"exists", exists}});
    return true;
}

// Files the job under startMu (held by `lock`, released here) and replies with its id.
void queueExportJob(JobManager& jobs, std::unique_lock<std::mutex>& lock, http::ResponseWriter& w,
                    const std::string& title, const std::vector<std::string>& outputs, JobFunc fn) {
    // The id exists only once the job is enqueued, so the job may already be running before its
    // outputs are recorded. Holding the lock across both steps keeps another request from looking
    // in between.
    std::string id = jobs.enqueue(JobKind::Export, title, "", std::move(fn));
    plannedOutputs[id] = outputs;
    // Released before the reply is written, so a slow client does not hold up other exports.
    lock.unlock();
    Json reply;
    reply["jobId"] = id;
    reply["outputs"] = outputs;
    writeJSON(w, reply);
}
// Long enough for a source's keyframe scan, which the page has usually started already.
constexpr auto openGopCheckTime = std::chrono::seconds(30);
}  // namespace

void handleExport(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    if (!store.tools->ok()) return writeError(w, 503, "ffmpeg/ffprobe not found");

    ExportRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());

    auto prepared = prepareExport(store, req);
    if (!prepared) return writeError(w, 400, prepared.error().message());
    PreparedExport& p = *prepared;
    // This can take up to the full 30 seconds, so it runs before startMu is taken; under the lock
    // it would stall every other start and check.
    auto openGop = checkOpenGopCopies(Context::withTimeout(r.ctx, openGopCheckTime), store, req, p.clips, true);
    if (openGop.refusal) return writeError(w, 400, *openGop.refusal);
    std::unique_lock lock(startMu);
    // Tested before the overwrite question, so asking to overwrite cannot get past a job that is
    // still going to write the file.
    if (auto clash = pendingOutputLocked(jobs, p.outputs)) return writeError(w, 409, pendingOutputText(*clash));

    if (refuseExistingOutputs(w, p.outputs, req.Overwrite)) return;

    // A join is titled by its file name; separate outputs by their number, such as "1 file" or "3
    // files".
    std::string title = req.Join              ? pathText(fsPath(p.output).filename())
                        : p.outputs.size() == 1 ? std::string("1 file")
                                                : fmt::format("{} files", p.outputs.size());
    // The title and this line must come before the lambda below, which moves req and p.clips away.
    logLine("export started: {} clip(s), mode={}, join={} -> {}", p.clips.size(), exportModeText(req.Mode), req.Join,
            goQuote(p.output));

    // The job owns the request and the clips from here on.
    auto job = [&store, req = std::move(req), clips = std::move(p.clips), outputs = p.outputs](const Context& ctx,
                                                                                          JobCtl& ctl) mutable {
        // The store is captured by reference, so it must outlive the job. The outputs are copied
        // rather than moved because the call below still files and replies with them.
        return runExport(ctx, ctl, store, req, clips, outputs);
    };
    queueExportJob(jobs, lock, w, title, p.outputs, std::move(job));
}

// Follows the same steps as handleExport for a single output. Both record into plannedOutputs, so
// a remux and an export cannot claim the same file either.
void handleRemux(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    if (!store.tools->ok()) return writeError(w, 503, "ffmpeg/ffprobe not found");
    RemuxRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    auto p = prepareRemux(store, req);
    if (!p) return writeError(w, 400, p.error().message());
    std::unique_lock lock(startMu);
    if (auto clash = pendingOutputLocked(jobs, {p->output})) return writeError(w, 409, pendingOutputText(*clash));
    if (refuseExistingOutputs(w, {p->output}, req.Overwrite)) return;
    logLine("remux started: {} -> {}", goQuote(p->m->Name), goQuote(p->output));
    // p and req are copied into the job, since p->output is read again when the job is filed.
    auto job = [&store, p = *p, req](const Context& ctx, JobCtl& ctl) { return runRemux(ctx, ctl, store, p, req); };
    queueExportJob(jobs, lock, w, pathText(fsPath(p->output).filename()), {p->output}, std::move(job));
}

void handleExportCheck(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    if (!store.tools->ok()) return writeError(w, 503, "ffmpeg/ffprobe not found");

    ExportRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());

    // Starts as a refusal; "ok" turns true only in the branch where every check has passed.
    Json reply = {{"ok", false}, {"problems", Json::array()}, {"warnings", Json::array()}, {"outputs", Json::array()}};
    auto p = prepareExport(store, req);
    std::optional<OpenGopCopyVerdict> openGop;
    // openGop is set exactly when p holds a value, which is why the branches below may dereference
    // it after testing p.
    if (p) openGop = checkOpenGopCopies(Context::withTimeout(r.ctx, openGopCheckTime), store, req, p->clips);
    std::optional<std::string> clash;
    if (p) {
        // Nothing is reserved here: once the lock is released another request may claim the same
        // output, so handleExport checks again.
        std::lock_guard lock(startMu);
        clash = pendingOutputLocked(jobs, p->outputs);
    }
    // One problem is reported at a time. A clash can be set only when preparation succeeded, so
    // the last branch is reached only with an error in p.
    if (p && openGop->refusal) {
        reply["problems"].push_back(*openGop->refusal);
    } else if (clash) {
        reply["problems"].push_back(pendingOutputText(*clash));
    } else if (p) {
        auto ends = losslessEnds(r.ctx, store, req, *p);
        if (!ends) return writeError(w, 500, ends.error().message());
        p->warnings.insert(p->warnings.end(), ends->warnings.begin(), ends->warnings.end());
        p->warnings.insert(p->warnings.end(), openGop->notices.begin(), openGop->notices.end());
        auto moves = splitMoves(r.ctx, store, req, *p);
        if (!moves) return writeError(w, 500, moves.error().message());
        p->warnings.insert(p->warnings.end(), moves->warnings.begin(), moves->warnings.end());
        reply["ok"] = true;
        reply["warnings"] = p->warnings;
        reply["outputs"] = p->outputs;
        if (req.Mode == ExportMode::Copy) {
            Json e = Json::array();
            // A clip without a value becomes a JSON null, which keeps the array's positions in
            // step with the ends.
            for (auto& t : ends->ends) e.push_back(t ? Json(*t) : Json());
            reply["ends"] = e;
            if (req.Split.asked()) reply["pieceMoves"] = moves->moves;
        }
    } else {
        reply["problems"].push_back(p.error().message());
    }
    // The page offers to make the output folder that is missing.
    if (auto clips = resolveClips(store, req.Clips)) {
        // The clips are resolved afresh because this also runs when prepareExport failed and left
        // no result to read. An empty path, or a bare file name with no folder part, reports
        // nothing.
        const std::string out = exportOutputPath(req.Output, *clips);
        std::error_code ec;
        const fs::path folder = fsPath(out).parent_path();
        if (!out.empty() && !folder.empty() && !fs::is_directory(folder, ec)) reply["missingFolder"] = pathText(folder);
    }
    // A copy or smart export refused where Re-encode would run: the page offers the switch, on
    // this verdict rather than a guess of its own.
    if (!reply["ok"].get<bool>() && (req.Mode == ExportMode::Copy || req.Mode == ExportMode::Smart)) {
        // The whole preparation is repeated on a copy with only the mode changed, so the switch is
        // offered only if re-encoding passes it.
        ExportRequest other = req;
        other.Mode = ExportMode::Encode;
        if (prepareExport(store, other)) reply["switchTo"] = "encode";
    }
    writeJSON(w, reply);
}
