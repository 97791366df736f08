#pragma once
// Burning captions into re-encoded and GIF exports: checking the request, per-clip SRT files
// shifted to each clip, and the "subtitles" filter that draws them at output resolution.
#include <string>
#include <string_view>
#include <vector>

#include "export/records.hpp"
#include "util/error.hpp"

// Font size per "captionSize" key and the style settings per "captionStyle" key.
double captionFontSize(const std::string& sizeKey);  // unknown keys: "medium"
const std::string& captionStyleSettings(const std::string& styleKey);  // unknown keys: "outline"
bool isCaptionSize(const std::string& key);
bool isCaptionStyle(const std::string& key);

// Checks and loads the requested caption files and gives each clip its source's cues.
// `canDrawCaptions` is whether ffmpeg has the "subtitles" filter (false until detection ends).
// Normalises CaptionSize and CaptionStyle. Errors are the texts of a 400 reply.
Status attachCaptions(ExportRequest& req, std::vector<clipJob>& clips, bool canDrawCaptions);

// Writes "clip_%04d.srt" for every clip with cues inside it, into a new "trimora-captions-…"
// folder in the system's temporary folder, and sets each such clip's `captions`. `folder` is
// set as soon as the folder exists (also when a later write fails); empty when nothing was written.
Status writeClipCaptions(std::vector<clipJob>& clips, std::string& folder);
// Same, with the parent folder given (tests).
Status writeClipCaptionsIn(std::vector<clipJob>& clips, const std::string& parent, std::string& folder);

// The SRT text of one clip's cues, shifted to the clip; empty when no cue lies inside it.
std::string clipCaptionText(const clipJob& clip);

// "01:02:03,456" (hours may exceed two digits).
std::string srtTime(double seconds);

// One filter of a chain, escaped for a filter graph, that draws `path` sized for the format.
std::string captionFilter(const std::string& path, const graphFormat& f);

// `s` with a backslash before every character of `set` (code points; bad bytes become U+FFFD).
std::string escapeChars(std::string_view s, std::u32string_view set);
// A filter option value escaped for use inside a filter graph.
std::string filterArg(std::string_view s);
