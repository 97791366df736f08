#pragma once
// Playing a source whose picture the browser decodes but whose container or sound it does not
// (H.264 with AC-3 in MKV, H.264 in AVI or MPEG-TS): ffmpeg copies the video into fragmented
// MP4 as the page reads it, transcoding only the sound, so the picture starts at once instead
// of after a full preview encode. Each seek outside what the page holds starts a new run there.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media.hpp"
#include "util/context.hpp"

class Tools;

// The output runs this far ahead of the source's clock: a stream copy starting at the first
// frame begins with a negative decode time, which fragmented MP4 cannot hold.
inline constexpr double kLiveClockAhead = 10;

struct LivePlan {
    std::string codecs;  // for the page's MediaSource: "avc1.640033,mp4a.40.2"
    bool copyAudio = false;
};

// The plan when the browser plays the source only through a remux; nullopt when it plays the
// file as it is, or cannot decode its picture (a preview copy then), or it has no picture.
std::optional<LivePlan> livePlan(const Media& m);
// ffmpeg's arguments writing the remux from `from` seconds of the source's time (counted from
// its start) to standard output. Output times are the source's own plus kLiveClockAhead.
std::vector<std::string> liveRemuxArgs(const Media& m, const LivePlan& plan, double from);

