#pragma once
// What a smart export reads from its sources before it plans anything: every source's coding
// properties, each clip's packets around its cut points (and so its pieces), the audio packets
// of every kept track, and the cues of every kept text subtitle track.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "captions/srt_text.hpp"
#include "export/records.hpp"
#include "export/smart_plan.hpp"
#include "export/smart_probe.hpp"
#include "export/track_select.hpp"
#include "ffmpeg/tools.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

struct SmartSubtitleTrack {
    std::vector<Cue> cues;  // every clip's, placed where the clip lands in the output
    int stream = 0;         // the first source's stream it keeps
};

struct SmartReads {
    std::map<std::string, SmartVideoInfo> infos;             // by source id
    std::vector<ClipPlan> plans;                             // per clip
    std::vector<std::vector<std::vector<SmartPacket>>> audio;  // per clip, per audio track kept by all
    std::vector<SmartSubtitleTrack> subtitles;               // tracks with at least one cue
};

// `keyframes` holds each clip's source keyframe times (empty when unknown). `clipBase` and
// `clipCount` number the clips in error texts.
Result<SmartReads> readSmartSources(const Context& ctx, const Tools& tools, const ExportRequest& req,
                                    const std::vector<clipJob>& clips,
                                    const std::vector<const std::vector<double>*>& keyframes, const std::string& ext,
                                    size_t clipBase, size_t clipCount);

// The audio tracks a smart export keeps: the first, or every one with "allAudio" (a join's sources
// have as many tracks as each other, which validation checks); none when a clip has none.
size_t smartAudioTracks(const std::vector<KeptTracks>& kept);
