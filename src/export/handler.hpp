#pragma once
#include "http/http.hpp"
#include "jobs/jobs.hpp"
#include "media/store.hpp"

// POST /api/export: validates an ExportRequest, names the outputs, asks before overwriting
// (409 with "exists") and queues the export job, which starts at once when no other export runs
// or waits; replies {"jobId", "outputs"}. An output that a waiting or running export writes is
// refused (409): the later file would silently replace the earlier.
void handleExport(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r);

// POST /api/remux {"src", "output", "overwrite", "noAudio", "allAudio"}: a whole source copied
// into another container, queued with the exports; replies and refuses as POST /api/export.
void handleRemux(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r);

// POST /api/export/check: the same body and the same checks as POST /api/export, no job
// started; replies {"ok", "problems": [text], "warnings": [text], "outputs": [path]}, and for a
// lossless export "ends": per clip the source time its copy really ends, or null at Out. Outputs
// that already exist are not problems here (the export itself asks); one that a waiting or
// running export writes is.
void handleExportCheck(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r);
