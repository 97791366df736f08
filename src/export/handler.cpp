#include "export/handler.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "export/open_gop.hpp"
#include "export/prepare.hpp"
#include "export/runner.hpp"
#include "http/json_reply.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"

namespace fs = std::filesystem;

namespace {
// Held from the running-export check to the job's start, so two requests arriving together
// cannot both pass the check.
std::mutex startMu;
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
    if (auto p = prepareExport(store, req)) {
        reply["ok"] = true;
        if (req.Mode == ExportMode::Copy) {
            auto ctx = Context::withTimeout(r.ctx, std::chrono::seconds(30));
            auto notes = openGopCopyNotices(ctx, store, p->clips);
            p->warnings.insert(p->warnings.end(), notes.begin(), notes.end());
        }
        reply["warnings"] = p->warnings;
        reply["outputs"] = p->outputs;
    } else {
        reply["problems"].push_back(p.error().message());
    }
    writeJSON(w, reply);
}
