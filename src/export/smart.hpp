#pragma once
// Smart export: each clip re-encoded only from In to its first keyframe and from its last
// keyframe to Out (where a copy cannot end there), the rest stream-copied. Video pieces are
// written as MP4 on a 90 kHz clock (audio pieces as NUT), joined by the concat reader with every
// piece's length given, and remuxed into the output; every piece's decode times are shifted to
// one common delay so the joined timeline rises strictly across the seams. When all clips share
// one H.264 configuration the output keeps it and copied packets stay the source's bytes; the
// re-encoded pieces carry their parameter sets in band under an id of their own.
#include <functional>
#include <string>
#include <vector>

#include "export/records.hpp"
#include "export/smart_plan.hpp"
#include "export/smart_probe.hpp"
#include "ffmpeg/tools.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

// Encoder options for pieces that must play in one stream with the copied source: same
// encoder family, profile, level, pixel format and colour; no B-frames, so the pieces' decode
// times can be moved freely ahead of their presentation times.
Result<std::vector<std::string>> smartEncoderArgs(const SmartVideoInfo& v);

// "-tag:v avc3" / "hev1" for MP4 and MOV outputs (their parameter sets differ between pieces).
std::vector<std::string> smartTagArgs(const std::string& codec, const std::string& ext);

// What the runner lends a smart export: steps, progress-reporting runs and the output pass.
struct SmartHooks {
    std::function<void(const std::string&)> step;
    // Runs an intermediate ffmpeg pass under `ctx` reporting progress for `weight` seconds of
    // the bar. Called from one thread only.
    std::function<Status(const Context& ctx, const std::vector<std::string>& args, double weight)> run;
    // Adds `weight` seconds of finished work that reported no progress of its own.
    std::function<void(double weight)> credit;
    // Writes `output` under its partial name and moves it into place; `lengths` are the clips'
    // lengths in the output (for chapters).
    std::function<Status(std::vector<std::string> args, double weight, const std::vector<double>& lengths)> finish;
};

// Writes the clips as one output. `workDir` is an empty folder that the caller removes.
// `clipBase` and `clipCount` number the clips in step texts. Pieces take half the clips'
// duration of progress, the final remux the other half.
// `keyframes` holds each clip's source keyframe times (empty when unknown).
Status smartOutput(const Context& ctx, const Tools& tools, const ExportRequest& req, const std::vector<clipJob>& clips,
                   const std::vector<const std::vector<double>*>& keyframes, const std::string& ext, const std::string& workDir, size_t clipBase, size_t clipCount,
                   SmartHooks& hooks);
