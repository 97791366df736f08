/*
 * Answers the page's request to open a file: takes a path from the JSON body, probes it, stores
 * the record and replies with the stored record as JSON. Missing tools give 503; a bad path or a
 * failed probe gives 400, and nothing is stored.
 */
#include "fs/paths.hpp"
#include "http/json_reply.hpp"
#include "media/handlers.hpp"
#include "media/probe.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
struct ProbeRequest {
    std::string path;
};
void fromJSON(const nlohmann::json& j, ProbeRequest& r) { getOptional(j, "path", r.path); }
}  // namespace

void handleProbe(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    if (!store.tools->ok()) return writeError(w, 503, "ffmpeg/ffprobe not found");
    ProbeRequest req;
    std::string path;
    // A body that does not decode leaves the path empty, just like one without a path.
    if (readJSON(r, req)) path = trim(req.path);
    if (auto st = acceptPath("path", path); !st) return writeError(w, 400, st.error().message());
    if (path.empty()) return writeError(w, 400, "missing path");

    // A page that goes away, or the limit, stops ffprobe.
    auto ctx = Context::withTimeout(r.ctx, std::chrono::seconds(60));
    auto m = Probe(*store.tools, ctx, path);
    ctx.cancel();
    if (!m) return writeError(w, 400, m.error().message());
    auto stored = store.put(std::move(*m));
    writeJSON(w, mediaJSON(*stored));
}
