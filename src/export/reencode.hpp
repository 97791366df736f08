#pragma once
// Re-encode command lines: every clip decoded, brought to one size, rate, pixel format and
// audio format (black picture or silence where a clip lacks a stream), optionally captioned,
// concatenated and encoded. joinGraph also serves the GIF export.
#include <string>
#include <utility>
#include <vector>

#include "export/records.hpp"
#include "util/error.hpp"

// How far before a clip's In its input is read from, so the decoder has what the frames at In
// need before it reaches them.
inline constexpr double readLeadIn = 1.5;

// An even integer of at least 2 (nearest, halves away from zero, odd rounded up).
int even(double x);

// Size and rate from the first clip with video; fails with "none of the clips contain video".
Result<graphFormat> frameFormat(const std::vector<clipJob>& clips, int height, const std::string& fps);

struct AudioFormat {
    int sampleRate = 0;
    std::string channelLayout;
};
AudioFormat audioFormat(const std::vector<clipJob>& clips, const std::string& acodec);

struct JoinedGraph {
    std::vector<std::string> inputs;  // "-ss … -t … -i …" per clip, plus generated inputs
    std::string graph;                // ends in [outv] (and [outa], [outa1]… when the format has audio)
    int nextInput = 0;                // the number of the next free ffmpeg input
    int audioTracks = 0;
};
// `audio`: each clip's audio tracks in output order (the output has as many as the clip with
// the most; silence fills the others); empty: each clip's first track.
JoinedGraph joinGraph(const std::vector<clipJob>& clips, const graphFormat& f,
                      const std::vector<std::vector<Stream>>& audio = {});

// The whole argument list of a re-encode run except the output path. `ext` has its dot.
// `levels`: each output audio track's level filters (see loudness.hpp), or none.
Result<std::vector<std::string>> encodeArgs(const std::vector<clipJob>& clips, const ExportRequest& req,
                                            const std::string& ext, const std::vector<std::string>& levels = {});
