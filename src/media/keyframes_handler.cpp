/*
 * Reports how far a source's keyframe scan has come without waiting for it, starting the scan if
 * there is none yet. A source without video is done at once, with no times.
 */
#include "http/json_reply.hpp"
#include "media/handlers.hpp"

void handleKeyframes(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    auto m = store.get(r.queryValue("id"));
    if (!m) return writeError(w, 404, "unknown source");
    Json j;
    if (!m->Video) {
        j["status"] = "done";
        j["times"] = Json::array();
        return writeJSON(w, j);
    }
    auto e = store.keyframeEntry(*m);
    std::string status, err;
    KeyframeTimes times;  // immutable once published, so they are converted outside the lock
    FrameTimes frames;
    {
        // All four are copied under one lock, so a "done" status comes with its own results.
        auto lk = store.lock();
        status = e->status;
        err = e->err;
        times = e->times;
        frames = e->frames;
    }
    j["status"] = status;
    j["error"] = err;
    if (status == "done") j["times"] = times ? Json(*times) : Json::array();
    if (status == "done" && frames) j["frames"] = frameIndexJSON(*frames);
    writeJSON(w, j);
}
