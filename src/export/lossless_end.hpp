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
#include "media/video_packets.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

// Pure part: `packets` by stream index around Out, read from before the last keyframe ahead of
// it. Nothing when the clip has no video, the packets do not show where to stop, or the copy
// may simply run to the end of the source. With `canHide` (the output can hide decoded frames)
// the copy runs on to the last packet a frame before Out needs and sets `visible`; else it ends
// at the last frame before Out that needs no later one.
// `audioFrame`: the audio packets' length, where known without them; `cutAt`: set to the index
// in the video's packets of the first one the copy leaves out.
std::optional<CopyStop> losslessStop(const clipJob& clip, const ExportRequest& req, const std::vector<double>& keyframes,
                                     const std::map<int, std::vector<SmartPacket>>& packets, bool canHide = false,
                                     std::optional<double> audioFrame = std::nullopt, size_t* cutAt = nullptr);

// The length of every packet of an audio stream whose codec fixes it (AAC-LC, AC-3, MP2, MP3);
// nothing for the others.
std::optional<double> fixedAudioFrame(const Stream& s);

// Reads the packets and applies losslessStop; nothing when the keyframes are unknown. With
// `scanned` (the keyframe scan's packets of the clip's source) the file is not read where the
// kept audio's packet length is fixed (fixedAudioFrame) and the container seeks exactly; the
// stop then counts the video packets the copy keeps, where it can (CopyStop::videoPackets).
Result<std::optional<CopyStop>> readLosslessStop(const Context& ctx, const Tools& tools, const clipJob& clip,
                                                 const ExportRequest& req, const std::vector<double>& keyframes,
                                                 bool canHide = false, const VideoPackets* scanned = nullptr);
