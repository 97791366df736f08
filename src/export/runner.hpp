#pragma once
// The body of an export job: runs the ffmpeg passes of a validated request (a smart export's
// planned pieces through the pass executor), reports steps, weighted progress and finished
// outputs to the job, writes every output under a partial name first, and removes every
// temporary file and folder on every way out.
#include <functional>
#include <string>
#include <vector>

#include "export/records.hpp"
#include "ffmpeg/tools.hpp"
#include "jobs/jobs.hpp"
#include "media/store.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

using KeyframeLookup = std::function<Result<KeyframeTimes>(const Context&, const Media&)>;

struct ExportEnv {
    const Tools& tools;
    KeyframeLookup keyframes;
    JobCtl& report;
    std::string tempDir;  // where the captions and GIF palette folders go
};

Status runExport(const Context& ctx, ExportEnv& env, const ExportRequest& req, std::vector<clipJob>& clips,
                 const std::vector<std::string>& outputs);

// The production form: reports through the job, waits for keyframes in the store.
Status runExport(const Context& ctx, JobCtl& ctl, MediaStore& store, const ExportRequest& req,
                 std::vector<clipJob>& clips, const std::vector<std::string>& outputs);

// The error as it is for a single clip or a cancellation, else "clip %d: …" (index from 0).
Error clipErr(const Error& err, size_t index, size_t count);
