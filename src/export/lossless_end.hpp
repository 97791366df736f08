#pragma once
// Where a lossless clip must stop so it shows no frame at or after Out: read from the packets
// around Out (B-frames before Out can need a frame after it, so the copy may end a little early).
#include <map>
#include <optional>
#include <vector>

#include "export/lossless.hpp"
#include "export/records.hpp"
#include "export/smart_plan.hpp"
#include "ffmpeg/tools.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

// Pure part: `packets` by stream index around Out, read from before the last keyframe ahead of
// it. Nothing when the clip has no video, the packets do not show where to stop, or the copy
// may simply run to the end of the source. With `canHide` (the output can hide decoded frames)
// the copy runs on to the last packet a frame before Out needs and sets `visible`; else it ends
// at the last frame before Out that needs no later one.
std::optional<CopyStop> losslessStop(const clipJob& clip, const ExportRequest& req, const std::vector<double>& keyframes,
                                     const std::map<int, std::vector<SmartPacket>>& packets, bool canHide = false);

// Reads the packets and applies losslessStop; nothing when the keyframes are unknown.
Result<std::optional<CopyStop>> readLosslessStop(const Context& ctx, const Tools& tools, const clipJob& clip,
                                                 const ExportRequest& req, const std::vector<double>& keyframes,
                                                 bool canHide = false);
