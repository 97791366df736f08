#pragma once
// The audio level of an export: a volume change in dB and EBU R128 loudness normalisation in
// two passes (ffmpeg's loudnorm measures the clips' audio, then applies what it measured,
// linearly where it can). Copies keep their picture and re-encode only the audio.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "ffmpeg/tools.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

// Whether the request changes the audio's level.
bool levelsAudio(const ExportRequest& req);

// Checks the request's "volume" and "loudness" ranges.
Status validateLevel(const ExportRequest& req);

struct LoudnessMeasure {
    double integrated = 0;  // LUFS
    double truePeak = 0;    // dBTP
    double range = 0;       // LU
    double threshold = 0;   // LUFS
    double offset = 0;      // dB
};

// Reads loudnorm's measurement from its stderr text (the last JSON block it printed).
Result<LoudnessMeasure> parseLoudnorm(const std::string& text);

// The level filters of one output track: `audio[i]` is the stream of clips[i] (-1: none)
// whose joined audio is measured first when loudness is asked. `measured` gets the measure.
Result<std::string> levelFilter(const Context& ctx, const Tools& tools, const ExportRequest& req,
                                const std::vector<clipJob>& clips, const std::vector<int>& audio,
                                LoudnessMeasure* measured = nullptr);

// The encoder that re-encodes a copied audio stream of `codec` (the same codec where ffmpeg
// can write it, else AAC).
std::string levelEncoder(const Tools& tools, const std::string& codec);

// "-c:a:N enc -b:a:N … -filter:a:N filter" for the output's audio stream `n`, copied from `source`.
std::vector<std::string> levelledAudioArgs(const Tools& tools, size_t n, const Stream& source, const std::string& filter,
                                           int bitrate);

// "integrated −23.4 LUFS, true peak −3.1 dBTP": how the audio measured.
std::string loudnessText(const LoudnessMeasure& m);
