#include "export/handler.hpp"

#include <filesystem>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "export/copy_ends.hpp"
#include "export/open_gop.hpp"
#include "export/prepare.hpp"
#include "export/runner.hpp"
#include "export/validate.hpp"
#include "http/json_reply.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"

namespace fs = std::filesystem;

namespace {
// Held from the running-export check to the job's start, so two requests arriving together
// cannot both pass the check.
std::mutex startMu;
// Long enough for a source's keyframe scan, which the page has usually started already.
constexpr auto openGopCheckTime = std::chrono::seconds(30);
}  // namespace

void handleExport(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    if (!store.tools->ok()) return writeError(w, 503, "ffmpeg/ffprobe not found");

    ExportRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());

    std::unique_lock lock(startMu);
    if (jobs.anyRunning(JobKind::Export)) return writeError(w, 409, "an export is already running");

    auto prepared = prepareExport(store, req);
    if (!prepared) return writeError(w, 400, prepared.error().message());
    PreparedExport& p = *prepared;
    auto openGop = checkOpenGopCopies(Context::withTimeout(r.ctx, openGopCheckTime), store, req, p.clips, true);
    if (openGop.refusal) return writeError(w, 400, *openGop.refusal);

    if (!req.Overwrite) {
        Json exists = Json::array();
        for (auto& o : p.outputs) {
            std::error_code sec;
            if (fs::exists(fs::symlink_status(fsPath(o), sec))) exists.push_back(o);
        }
        if (!exists.empty()) return writeErrorData(w, 409, "output file already exists", Json{{"exists", exists}});
    }

    std::string title = req.Join              ? pathText(fsPath(p.output).filename())
                        : p.outputs.size() == 1 ? std::string("1 file")
                                                : fmt::format("{} files", p.outputs.size());
    logLine("export started: {} clip(s), mode={}, join={} -> {}", p.clips.size(), exportModeText(req.Mode), req.Join,
            goQuote(p.output));

    // The job owns the request and the clips from here on.
    auto job = [&store, req = std::move(req), clips = std::move(p.clips), outputs = p.outputs](const Context& ctx,
                                                                                          JobCtl& ctl) mutable {
        return runExport(ctx, ctl, store, req, clips, outputs);
    };
    std::string id = jobs.start(JobKind::Export, title, "", std::move(job));
    lock.unlock();

    Json reply;
    reply["jobId"] = id;
    reply["outputs"] = p.outputs;
    writeJSON(w, reply);
}

void handleExportCheck(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    if (!store.tools->ok()) return writeError(w, 503, "ffmpeg/ffprobe not found");

    ExportRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());

    Json reply = {{"ok", false}, {"problems", Json::array()}, {"warnings", Json::array()}, {"outputs", Json::array()}};
    auto p = prepareExport(store, req);
    std::optional<OpenGopCopyVerdict> openGop;
    if (p) openGop = checkOpenGopCopies(Context::withTimeout(r.ctx, openGopCheckTime), store, req, p->clips);
    if (p && openGop->refusal) {
        reply["problems"].push_back(*openGop->refusal);
    } else if (p) {
        auto ends = losslessEnds(r.ctx, store, req, *p);
        if (!ends) return writeError(w, 500, ends.error().message());
        p->warnings.insert(p->warnings.end(), ends->warnings.begin(), ends->warnings.end());
        p->warnings.insert(p->warnings.end(), openGop->notices.begin(), openGop->notices.end());
        reply["ok"] = true;
        reply["warnings"] = p->warnings;
        reply["outputs"] = p->outputs;
        if (req.Mode == ExportMode::Copy) {
            Json e = Json::array();
            for (auto& t : ends->ends) e.push_back(t ? Json(*t) : Json());
            reply["ends"] = e;
        }
    } else {
        reply["problems"].push_back(p.error().message());
    }
    // The page offers to make the output folder that is missing.
    if (auto clips = resolveClips(store, req.Clips)) {
        const std::string out = exportOutputPath(req.Output, *clips);
        std::error_code ec;
        const fs::path folder = fsPath(out).parent_path();
        if (!out.empty() && !folder.empty() && !fs::is_directory(folder, ec)) reply["missingFolder"] = pathText(folder);
    }
    // A copy or smart export refused where Re-encode would run: the page offers the switch, on
    // this verdict rather than a guess of its own.
    if (!reply["ok"].get<bool>() && (req.Mode == ExportMode::Copy || req.Mode == ExportMode::Smart)) {
        ExportRequest other = req;
        other.Mode = ExportMode::Encode;
        if (prepareExport(store, other)) reply["switchTo"] = "encode";
    }
    writeJSON(w, reply);
}
