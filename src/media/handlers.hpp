#pragma once
// HTTP handlers of the media subsystem; src/app/routes.cpp binds them.
#include "http/http.hpp"
#include "media/store.hpp"

class JobManager;

// POST /api/probe {"path"}: the Media record, stored under its id.
void handleProbe(MediaStore& store, http::ResponseWriter& w, http::Request& r);
// GET|HEAD /api/media/{id}[?proxy=1]: the source (or its proxy) with ranges and Last-Modified.
void handleMedia(MediaStore& store, http::ResponseWriter& w, http::Request& r);
// GET /api/media/{id}/live?from=: fragmented MP4 remuxed as it is read, for a source whose
// picture the browser decodes but whose container or sound it does not.
void handleLiveMedia(MediaStore& store, http::ResponseWriter& w, http::Request& r);
// GET /api/keyframes?id=: the index state; the first request starts the scan.
void handleKeyframes(MediaStore& store, http::ResponseWriter& w, http::Request& r);
// GET /api/thumb?id=&t=&h=: one JPEG frame, cached.
void handleThumb(MediaStore& store, http::ResponseWriter& w, http::Request& r);
// POST /api/proxy {"id"}: {"ready": true} or the id of the job making the preview copy.
void handleProxy(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r);

// GET /api/waveform?id=[&stream=]: the peaks of an audio stream, or 202 {"jobId"} while made.
void handleWaveform(const std::shared_ptr<MediaStore>& store, JobManager& jobs, http::ResponseWriter& w,
                    http::Request& r);
// GET /api/filmstrip?id=[&h=][&index=1]: the keyframe sprite or its index, or 202 {"jobId"} while made.
void handleFilmstrip(const std::shared_ptr<MediaStore>& store, JobManager& jobs, http::ResponseWriter& w,
                     http::Request& r);

// GET /api/analysis/{id}?kinds=&<thresholds>: {"ready": true, "progress": 1, "intervals": {kind: [...]}},
// or 202 {"ready": false, "progress", "jobId"} while the pass runs; kinds the source has no
// stream for are named in "unavailable".
void handleAnalysis(const std::shared_ptr<MediaStore>& store, JobManager& jobs, http::ResponseWriter& w,
                    http::Request& r);

// The Content-Type served for a file name.
std::string mediaContentType(std::string_view name);

// Thumbnail request values after clamping.
struct ThumbParams {
    double t = 0;
    int h = 90;
};
ThumbParams thumbParams(std::string_view t, std::string_view h, double duration);
std::string thumbKey(const std::string& id, const ThumbParams& p);
