#pragma once
// The HTTP ends of the job system: the live event stream and job cancellation.
#include <chrono>
#include <functional>

#include "http/http.hpp"
#include "jobs/hub.hpp"
#include "jobs/jobs.hpp"
#include "util/context.hpp"

// What an event stream needs from the App's lifetime rules.
struct StreamHooks {
    Context quit = Context::background();  // ends every stream when the program quits
    std::function<void()> connected;       // an editor window opened
    std::function<void()> disconnected;    // ... and closed
    std::chrono::milliseconds ping{20000};
};

// GET /api/events: the jobs known now (oldest first), ": hello", then every hub message as it
// comes and ": ping" on a fixed beat, until quit, the page goes away, or a write fails.
void handleEvents(Hub& hub, JobManager& jobs, const StreamHooks& hooks, http::ResponseWriter& w, http::Request& r);

// POST /api/job/cancel {"id": ...}: always 200 {"ok": whether a running or waiting job was cancelled}.
void handleCancel(JobManager& jobs, http::ResponseWriter& w, http::Request& r);

// POST /api/job/remove {"id": ...}: always 200 {"ok": whether a finished or waiting job was
// forgotten}; a running job stays (cancel it first).
void handleJobRemove(JobManager& jobs, http::ResponseWriter& w, http::Request& r);
