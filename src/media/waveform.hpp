#pragma once
// The sound of a source as peaks: for each 10 ms of its timeline the lowest and highest
// sample of the mixed-down audio, as two signed bytes (-127..127).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "media/media.hpp"

class JobCtl;
class MediaStore;

inline constexpr int kPeaksPerSecond = 100;
inline constexpr int kPeakSampleRate = 8000;
inline const std::string kWaveformKind = "waveform";

// Turns a stream of signed 16-bit little-endian samples into (min, max) byte pairs, one per
// `perWindow` samples (the last window may be shorter). Chunks may split a sample.
class PeakMeter {
public:
    explicit PeakMeter(int perWindow) : perWindow_(perWindow) {}
    void feed(std::string_view bytes);
    // The pairs so far, with the unfinished last window closed.
    std::string finish();
    long long samples() const { return samples_; }

private:
    void add(int16_t v);
    int perWindow_;
    std::string out_;
    int inWindow_ = 0;
    int lo_ = 0, hi_ = 0;
    long long samples_ = 0;
    bool halfByte_ = false;
    unsigned char low_ = 0;
};

// Cache file of the peaks of the source's audio stream number `audio` (among audio streams).
std::string waveformPath(const MediaStore& store, const Media& m, int audio);
// The ffmpeg arguments decoding audio stream `streamIndex` (absolute) to mono samples on stdout,
// padded with silence so its first sample sits at its own start time on the source's timeline.
std::vector<std::string> waveformArgs(const Media& m, int streamIndex);
// Decodes, measures and writes the peaks to `path` (atomically); no file on failure.
Status runWaveformJob(MediaStore& store, const Media& m, int audio, const std::string& path, const Context& ctx,
                      JobCtl& ctl);
