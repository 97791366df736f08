#pragma once
// SMPTE timecode for a frame count: non-drop at every rate, drop-frame at 29.97 and 59.94
// (two or four frame numbers skipped each minute but every tenth).
#include <optional>
#include <string>
#include <string_view>

#include "timeline/model.hpp"

// Drop-frame counting exists for the 30000/1001 and 60000/1001 rates only.
bool canDropFrame(Rational rate);

// "HH:MM:SS:FF", or "HH:MM:SS;FF" with drop-frame numbering.
std::string timecodeText(long long frames, Rational rate, bool dropFrame);

// The frame count of "HH:MM:SS:FF" / "HH:MM:SS;FF" (a ';' or '.' before the frames means
// drop-frame numbering, as does `dropFrame`); nullopt when it is no timecode of this rate.
std::optional<long long> timecodeFrames(std::string_view text, Rational rate, bool dropFrame);

// A probed start timecode as {frames, drop-frame}; drop-frame by default at 29.97/59.94.
struct StartTimecode {
    long long frames = 0;
    bool dropFrame = false;
};
StartTimecode startTimecode(std::string_view probed, Rational rate);
