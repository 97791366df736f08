#pragma once
#include "http/http.hpp"
#include "jobs/jobs.hpp"
#include "media/store.hpp"

// POST /api/export: validates an ExportRequest, names the outputs, asks before overwriting
// (409 with "exists") and starts the export job; replies {"jobId", "outputs"}. At most one
// export runs: the running check and the start are one step.
void handleExport(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r);

// POST /api/export/check: the same body and the same checks as POST /api/export, no job
// started; replies {"ok", "problems": [text], "warnings": [text], "outputs": [path]}, and for a
// lossless export "ends": per clip the source time its copy really ends, or null at Out. A running
// export and outputs that already exist are not problems here: the export itself answers those.
void handleExportCheck(MediaStore& store, http::ResponseWriter& w, http::Request& r);
