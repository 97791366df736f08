// Preview proxies: a small H.264/AAC MP4 copy of a source the browser cannot play, made once
// in a background job and kept in the user's cache folder.
#include <algorithm>
#include <filesystem>

#include "fs/leftovers.hpp"
#include "http/json_reply.hpp"
#include "jobs/jobs.hpp"
#include "media/handlers.hpp"
#include "media/proxy.hpp"
#include "media/proxy_cache.hpp"
#include "media/store.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

std::string proxyPartPath(const std::string& proxy) {
    // The run's tag keeps two runs from ever writing one part file, and tells a later start
    // whose it was.
    std::string part = "." + leftovers::runTag() + ".part.mp4";
    return endsWith(proxy, ".mp4") ? proxy.substr(0, proxy.size() - 4) + part : proxy + part;
}

std::vector<std::string> proxyArgs(const Media& m, const std::string& partPath) {
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), {"-i", m.Path});
    if (m.Video) {
        a.insert(a.end(), {"-map", "0:" + std::to_string(m.Video->Index), "-vf",
                           "scale=-2:'2*trunc(min(540,ih)/2)',format=yuv420p", "-c:v", "libx264", "-preset",
                           "veryfast", "-crf", "26", "-g", "12", "-bf", "0"});
    }
    if (auto* audio = m.firstAudio()) {
        a.insert(a.end(), {"-map", "0:" + std::to_string(audio->Index), "-c:a", "aac", "-b:a", "128k", "-ac", "2"});
    }
    a.insert(a.end(), {"-sn", "-dn", "-map_chapters", "-1", "-movflags", "+faststart", partPath});
    return a;
}

Status checkProxyDecodes(const Tools& tools, const std::string& part, double duration, const Context& ctx) {
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), {"-xerror", "-err_detect", "explode", "-i", part, "-map", "0", "-f", "null", "-"});
    double reached = 0;
    auto st = tools.runFFmpeg(ctx, a, [&](const std::string&, double outTime) { reached = std::max(reached, outTime); });
    if (!st) {
        if (st.error().contextEnded()) return st;
        return fail(wrap("the preview copy came out damaged", st.error()));
    }
    // A copy cut short (its writer killed half-way, say) may decode cleanly as far as it goes.
    if (duration > 2 && reached < duration * 0.9 - 1)
        return failf("the preview copy came out damaged: it ends at {:.1f} s of {:.1f} s", reached, duration);
    return ok();
}

Status runProxyJob(const Tools& tools, const Media& m, const std::string& proxy, const Context& ctx,
                   const ProgressReport& report) {
    std::error_code ec;
    fs::path final = fsPath(proxy);
    // Our proxies folder (and the cache folder of ours it is in) is this user's alone: the
    // copies show the user's videos. Any other folder is the caller's, and keeps its rights.
    const std::string dir = pathText(final.parent_path());
    if (platform::isOwnFolder(dir)) {
        if (auto made = platform::makePrivateDir(dir); !made)
            return fail(Error("could not create " + dir + ": " + made.error().message()));
    } else if (fs::create_directories(final.parent_path(), ec); ec) {
        return fail(Error("could not create " + dir + ": " + ec.message()));
    }
    if (auto regular = platform::requireRegularFile(m.Path); !regular && !regular.error().notFound()) return regular;
    std::string part = proxyPartPath(proxy);
    leftovers::noteFolder(pathText(final.parent_path()));
    auto st = tools.runFFmpeg(ctx, proxyArgs(m, part), [&](const std::string& speed, double outTime) {
        if (report) report(speed, outTime / m.Duration);
    });
    // A copy that does not decode from end to end would be served for ever; only a clean one is kept.
    if (st) st = checkProxyDecodes(tools, part, m.Duration, ctx);
    if (!st) {
        fs::remove(fsPath(part), ec);
        return st;
    }
    platform::makeFilePrivate(part);
    fs::rename(fsPath(part), final, ec);
    if (ec) {
        Error e("could not move the preview into place: " + ec.message());
        fs::remove(fsPath(part), ec);
        return fail(e);
    }
    return {};
}

namespace {
struct ProxyRequest {
    std::string id;
};
void fromJSON(const nlohmann::json& j, ProxyRequest& r) { getOptional(j, "id", r.id); }

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fsPath(path), ec);
}
}  // namespace

void handleProxy(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    ProxyRequest req;
    (void)readJSON(r, req);  // a body that does not decode is an empty identifier
    auto m = store.get(req.id);
    if (!m) return writeError(w, 404, "unknown source");
    std::string path = store.proxyPath(*m);
    Json ready = {{"ready", true}};
    if (exists(path)) {
        touchProxy(path);
        return writeJSON(w, ready);
    }

    // Look-up and start are one step, so two requests never run two encoders on one part file.
    std::lock_guard g(store.proxyMu);
    if (auto running = jobs.find(JobKind::Proxy, m->ID)) return writeJSON(w, Json{{"jobId", *running}});
    if (exists(path)) return writeJSON(w, ready);  // a job finished between the two looks
    auto tools = store.tools;
    if (!tools->hasEncoder("libx264") && tools->encodersReady())
        return writeError(w, 500, "this ffmpeg build has no H.264 encoder (libx264) for previews");
    MediaStore* s = &store;
    std::string id = jobs.start(JobKind::Proxy, "Preview of " + m->Name, m->ID, [tools, m, path, s](const Context& ctx, JobCtl& ctl) {
        // Each encode takes several cores; more than two at once only slows every one of them.
        if (!s->proxySem.tryAcquire()) {
            ctl.step("Waiting for another preview copy");
            if (!s->proxySem.acquire(ctx)) return Status(fail(ctx.err()));
            ctl.step("");
        }
        Semaphore::Slot slot(s->proxySem);
        auto st = runProxyJob(*tools, *m, path, ctx, [&ctl](const std::string& speed, double fraction) {
            ctl.progress(speed, fraction);
        });
        if (st) s->pruneProxies();
        return st;
    });
    writeJSON(w, Json{{"jobId", id}});
}
