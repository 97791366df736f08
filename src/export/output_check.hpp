#pragma once
// After every pass that writes an output: the file's length is read back from its header and
// held against what was asked, so a source whose data ran out (or a tool that stopped early
// and still exited 0) ends the job as an error, never as a short file reported as done.
#include <string>

#include "ffmpeg/tools.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

// The shortfall allowed: a lossless cut may end a frame early, a GIF keeps whole frames of its
// own rate, and a source's streams may end apart (an output without audio ends with the
// video); anything shorter than this is a wrong result.
double outputShortfallAllowed(double asked);

// Fails when `path` reads back shorter than `asked` seconds by more than allowed, naming both.
// `asked` 0 checks nothing.
Status checkOutputLength(const Context& ctx, const Tools& tools, const std::string& path, double asked);
