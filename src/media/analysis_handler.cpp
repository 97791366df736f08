// GET /api/analysis/{id}: the intervals once found, else the job finding them (with cached=1,
// only a pass already running is named; none is started).
#include <mutex>

#include "http/json_reply.hpp"
#include "jobs/jobs.hpp"
#include "media/analysis.hpp"
#include "media/handlers.hpp"
#include "media/store.hpp"
#include "util/json.hpp"

namespace {

// Every wanted kind from the cache, or the kinds still missing.
struct AnalysisLook {
    Json intervals = Json::object();
    std::vector<AnalysisKind> missing;
};

AnalysisLook lookInCache(const MediaStore& store, const Media& m, const std::vector<AnalysisKind>& kinds,
                         const AnalysisParams& p) {
    AnalysisLook look;
    for (AnalysisKind k : kinds) {
        auto found = readAnalysis(store, m, k, p);
        if (!found) {
            look.missing.push_back(k);
            continue;
        }
        look.intervals[std::string(analysisKindText(k))] = analysisIntervalsJSON(*found);
    }
    return look;
}

}  // namespace

void handleAnalysis(const std::shared_ptr<MediaStore>& sp, JobManager& jobs, http::ResponseWriter& w,
                    http::Request& r) {
    MediaStore& store = *sp;
    auto it = r.pathParams.find("id");
    auto m = store.get(it == r.pathParams.end() ? "" : it->second);
    if (!m) return writeError(w, 404, "unknown source");
    auto req = parseAnalysisQuery(r.query);
    if (!req) return writeError(w, 400, req.error().message());

    std::vector<AnalysisKind> kinds;
    Json unavailable = Json::object();
    for (AnalysisKind k : req->kinds) {
        if (analysisKindFits(*m, k)) kinds.push_back(k);
        else unavailable[std::string(analysisKindText(k))] =
                 k == AnalysisKind::Silence ? "this source has no sound" : "this source has no video";
    }
    auto reply = [&](Json body) {
        if (!unavailable.empty()) body["unavailable"] = unavailable;
        writeJSON(w, body);
    };

    auto look = lookInCache(store, *m, kinds, req->params);
    if (look.missing.empty())
        return reply(Json{{"ready", true}, {"progress", 1.0}, {"intervals", std::move(look.intervals)}});

    std::string jobId;
    bool notFound = false;
    {
        // Look-up and start are one step, so one source never has two analysis decodes. A
        // running pass for other thresholds is joined too: asked again when it ends, the
        // cache holds what it found and a pass for the rest starts then.
        std::lock_guard g(store.laneMu);
        auto running = jobs.find(kAnalysisKind, m->ID);
        if (running) {
            jobId = *running;
        } else if (req->cachedOnly) {
            // Asked only whether there is something to show: nothing found, nothing started.
            look = lookInCache(store, *m, kinds, req->params);
            notFound = !look.missing.empty();
        } else {
            // A pass may have ended between the first look and the lock.
            look = lookInCache(store, *m, kinds, req->params);
            if (!look.missing.empty()) {
                jobId = jobs.start(kAnalysisKind, "Analysis of " + m->Name, m->ID,
                                   [sp, m, missing = look.missing, p = req->params](const Context& ctx, JobCtl& ctl) {
                                       return runAnalysisJob(*sp, *m, missing, p, ctx, ctl);
                                   });
            }
        }
    }
    if (notFound) return reply(Json{{"ready", false}, {"progress", 0.0}});
    if (jobId.empty())
        return reply(Json{{"ready", true}, {"progress", 1.0}, {"intervals", std::move(look.intervals)}});
    auto job = jobs.lookup(jobId);
    w.writeHeader(202);
    reply(Json{{"ready", false}, {"progress", job ? job->Progress : 0.0}, {"jobId", jobId}});
}
