#pragma once
// Exports of the clips' sound without the picture (request field "noVideo"): the containers
// that take each audio codec as it is, the checks of such a request, and its re-encode command.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "ffmpeg/tools.hpp"
#include "util/error.hpp"

// Each clip's source as its audio tracks alone (no picture, subtitles or other streams), so every
// later step cuts, joins and names as it does for an audio file.
void keepSoundOnly(std::vector<clipJob>& clips);

// The extensions (lower case, no dot) that hold a track of `codec` (ffprobe's name) as it is, the
// usual one first; Matroska audio takes any.
std::vector<std::string> audioCopyExts(const std::string& codec);
// The extensions an audio-only re-encode with the encoder `acodec` writes.
std::vector<std::string> audioEncodeExts(const std::string& acodec);

// The checks of an audio-only request whose clips went through keepSoundOnly; `ext` is lower case
// without the dot.
Status validateAudioOnly(const Tools& tools, ExportRequest& req, const std::vector<clipJob>& clips,
                         const std::string& ext);

// The re-encode of the clips' kept audio tracks (each clip's first without a choice), joined in
// order, one output stream per kept track, without the output path; `ext` has its dot.
// `levels`: each output track's level filters (see loudness.hpp), or none.
std::vector<std::string> audioOnlyEncodeArgs(const std::vector<clipJob>& clips, const ExportRequest& req,
                                             const std::string& ext, const std::vector<std::string>& levels = {});
