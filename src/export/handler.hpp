#pragma once
#include "http/http.hpp"
#include "jobs/jobs.hpp"
#include "media/store.hpp"

// POST /api/export: validates an ExportRequest, names the outputs, asks before overwriting
// (409 with "exists") and starts the export job; replies {"jobId", "outputs"}. At most one
// export runs: the running check and the start are one step.
void handleExport(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r);
