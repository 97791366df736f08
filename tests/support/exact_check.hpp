#pragma once
// The one checker of export exactness: decodes an output as ffmpeg does, reads each frame's
// drawn number and the audio's beeps, and compares them with the source's own decode.
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct MarkedFrame {
    double t = 0;  // presentation time from the file's start, as ffmpeg's command line shows it
    int n = -1;    // the number drawn on it
};

struct MarkedMedia {
    std::string path;
    std::vector<MarkedFrame> frames;  // in presentation order
    std::vector<double> keyframes;    // times of the video's keyframes
    std::vector<double> beeps;        // onsets in the first audio track
    bool audio = false;
    double audioFrame = 0;            // seconds per coded frame of the first audio track
    double duration = 0;              // the container's
    std::vector<std::string> errors;  // what the decoders complained of

    double timeOf(int n) const;  // of the frame numbered n; -1 when absent
};

// What a read learns besides the marks, for checks of their own without another run.
struct MarkedRaw {
    // ffprobe's JSON: format start, duration and title; each stream's index, type, codec, sample
    // rate, start, language, title, handler name and default flag; each packet's stream, time,
    // duration and flags.
    std::string probe;
    // The first audio track, 48 kHz mono, sample 0 at the file's start (silence before its first
    // packet, gaps filled): what the beeps are found in.
    std::vector<int16_t> sound;
};

// Decodes `path`: one ffprobe and one ffmpeg run. `raw`, when given, receives what they read.
MarkedMedia readMarked(const std::string& path, MarkedRaw* raw = nullptr);
// What an output shows, as readMarked reads it, in one ffmpeg run: frames, their times, the
// sound's beeps, the decoders' complaints. The keyframes and the duration (which checkOutput
// takes from the sources alone) are left empty. `sound`: false for a format that carries none
// (a GIF), whose sound is then not tried.
MarkedMedia readShownMarks(const std::string& path, bool sound = true);
// As readMarked, kept on disk beside the file for every later test process (ctest runs each row
// in its own), and read afresh once the file's size or change time differ.
MarkedMedia readMarkedSource(const std::string& path);
// readMarkedSource, remembered for the process.
const MarkedMedia& markedSource(const std::string& path);

enum class CutMode { Lossless, Exact, Gif };

struct CheckedClip {
    const MarkedMedia* src = nullptr;
    double in = 0, out = 0;  // as requested, seconds from the source's start
    double end = -1;         // where the export declared before it ran that the clip ends, or -1: at Out
};

// The source frames a mode must output for one clip: from In (Lossless: the keyframe at or
// before it) up to before Out, or before the declared end.
std::vector<int> expectedFrames(const CheckedClip& c, CutMode mode);

// Everything wrong with `output` as the export of `clips`; empty when it is exact. `audio`:
// whether the output should carry the first audio track. Each problem is a line.
std::vector<std::string> checkOutput(const MarkedMedia& output, const std::vector<CheckedClip>& clips, CutMode mode,
                                     bool audio);

// "50-125, 127" for a list of frame numbers.
std::string framesText(const std::vector<int>& n);

}  // namespace testing_support
