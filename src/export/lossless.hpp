#pragma once
// Stream-copy command lines: a clip cut from the keyframe at or before its In point.
#include <optional>
#include <string>
#include <vector>

#include "export/records.hpp"

// Where a stream copy of a clip with video ends, in seconds from the source's start: `video` is
// a decode time (a copy stops at the first packet decoded from there on), `audio` the time
// the audio packets stop before.
struct CopyStop {
    double video = 0;
    double audio = 0;
    double end = 0;  // time of the first frame left out
    // Set when the copy keeps frames at or after Out that the frames before it need: the
    // output must then show only this many seconds from the clip's cut point (an MP4 edit list).
    std::optional<double> visible;
    double through = 0;  // with `visible`: the end of the last frame copied, hidden ones too
    // Frames before Out the copy leaves out, where the output cannot hide the later frame they need.
    int framesShort = 0;
    // The video packets the copy keeps, counted in decode order from its first keyframe; 0
    // where unknown, or where the video's stop lies after the audio's.
    long long videoPackets = 0;
};


// Where the copy of a clip begins: the keyframe at or before its start (a keyframe less than
// 1 ms after it counts), or the start itself when there is none.
double copyCutPoint(const clipJob& clip, const std::vector<double>& keyframes);

// Arguments that cut `clip` without re-encoding, without the output path. `keyframes` are
// ascending seconds from the source's start; empty when unknown (the clip is cut at its start).
// With `stop`, the video and the audio end each at its own time: read as two inputs, or with
// `oneInput` (ffmpeg has the noise bitstream filter) and the stop's video packets counted, as
// one input read to the audio's end whose video past its count is dropped. Without `stop` both
// end at the clip's end. `dropLeading`: whether ffmpeg has the bitstream filters that drop an open
// GOP's leading pictures (a pared-down build may not).
std::vector<std::string> copyClipArgs(const clipJob& clip, const ExportRequest& req, const std::vector<double>& keyframes,
                                      const std::optional<CopyStop>& stop = std::nullopt, bool dropLeading = true,
                                      bool oneInput = false);

// Container options for an output with extension `ext` (with its dot, any case); `final` is
// false for a segment of a join.
std::vector<std::string> copyOutputArgs(const std::string& ext, bool final);

// One line of a join's list file; with `length` (seconds of video in the segment) the next
// segment starts right after this one's last frame instead of after its container's duration,
// which counts the decode delay before the first frame too.
std::string concatListEntry(const std::string& segName, std::optional<double> length);

// Whether an output of this extension (with its dot, any case) is MP4 or MOV, whose edit
// lists can hide frames that are decoded but not shown.
bool editListOutput(const std::string& ext);

// The join of the segments listed in `listFile`, without the output path.
std::vector<std::string> concatArgs(const std::string& listFile, const std::string& ext);

// The join of MP4/MOV pieces that keep hidden frames past their ends, without the output path:
// the video from `videoList` (each piece placed after all its frames), the audio from
// `audioList` (each placed after its shown frames). The movie header is left at the end for
// setJoinEdits, which writes the seams and moves it to the front.
std::vector<std::string> hiddenConcatArgs(const std::string& videoList, const std::string& audioList);
