#pragma once
// Text subtitle tracks through a smart cut: each clip's cues read from its source, cut to the
// frames it shows and placed where the clip lands in the output, as one SRT file per track.
#include <string>
#include <vector>

#include "captions/srt_text.hpp"
#include "export/records.hpp"
#include "ffmpeg/tools.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

// Subtitle codecs whose cues are text, so that any output container can take them.
bool textSubtitleCodec(const std::string& codec);

// Stream indexes of the first source's subtitle tracks that the output keeps: text tracks, at
// places where every clip's source has a text track too (a join takes track k from each).
std::vector<std::vector<int>> smartSubtitleStreams(const std::vector<clipJob>& clips);

// The cues shown from `from` to `to` (seconds from the source's start), moved to start at `at`.
Result<std::vector<Cue>> clipCues(const Context& ctx, const Tools& tools, const Media& m, int stream, double from,
                                  double to, double at);

// "-c:s" for the output: mov_text in MP4 and MOV, SubRip elsewhere.
std::string subtitleCodecFor(const std::string& ext);

std::string cuesSRT(const std::vector<Cue>& cues);
