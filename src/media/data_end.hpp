#pragma once
// Whether a source's data backs its declared length: a file cut short (a download or a
// recording that stopped) keeps the header's duration while its packets end early.
#include <string>

#include "ffmpeg/tools.hpp"
#include "media/media.hpp"
#include "util/context.hpp"

// The latest packet end (pts + duration) in ffprobe's "pts_time,duration_time" lines, in the
// file's own clock; a negative value when no line has a time.
double lastPacketEnd(std::string_view csv);

// "0:01.36": minutes, seconds and hundredths.
std::string dataEndText(double seconds);

// Reads the packets near the declared end (all of them when none is readable there) and
// makes `m`'s duration the readable length: silently where the container counted its
// duration from 0 on a clock that starts later, with a warning where data is missing.
// A check that cannot run leaves `m` as probed.
void checkDataEnd(const Tools& tools, const Context& ctx, Media& m);
