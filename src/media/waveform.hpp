#pragma once
// The sound of a source as peaks: for each 10 ms of its timeline the lowest and highest
// sample of the mixed-down audio, as two signed bytes (-127..127).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "jobs/jobs.hpp"
#include "media/media.hpp"

class JobCtl;
class MediaStore;

inline constexpr int kPeaksPerSecond = 100;
// Higher rates are brought down to this; lower ones are read as they are, since resampling
// costs more than the whole decode of common audio.
inline constexpr int kPeakMaxSampleRate = 48000;
inline constexpr JobKind kWaveformKind = JobKind::Waveform;

// Turns a stream of signed 16-bit little-endian samples at `rate` into (min, max) byte pairs,
// one per 1/100 s: window i holds the samples from i*rate/100 (rounded up) on, so rates that
// are not multiples of 100 keep their place. The last window may be shorter. Chunks may split
// a sample.
class PeakMeter {
public:
    explicit PeakMeter(int rate) : rate_(rate), next_(boundary(1)) {}
    void feed(std::string_view bytes);
    // Also handed every sample, in order (the analysis finds silence in the same decode).
    std::function<void(const int16_t*, size_t)> alsoSamples;
    // The pairs so far, with the unfinished last window closed.
    std::string finish();
    long long samples() const { return samples_; }

private:
    void add(int16_t v);
    void span(const int16_t* v, size_t n);
    long long boundary(long long window) const { return (window * rate_ + kPeaksPerSecond - 1) / kPeaksPerSecond; }
    long long rate_;
    long long next_;  // the sample count that closes the current window
    std::string out_;
    int inWindow_ = 0;
    int lo_ = 0, hi_ = 0;
    long long samples_ = 0;
    bool halfByte_ = false;
    unsigned char low_ = 0;
};

// Cache file of the peaks of the source's audio stream number `audio` (among audio streams).
std::string waveformPath(const MediaStore& store, const Media& m, int audio);
// The rate the peaks are measured at for an audio stream.
int peakSampleRate(const Stream& audio);
// The ffmpeg arguments decoding `audio` to mono samples at `rate` on stdout, padded with
// silence so its first sample sits at its own start time on the source's timeline.
std::vector<std::string> waveformArgs(const Media& m, const Stream& audio, int rate);
// Decodes, measures and writes the peaks to `path` (atomically); no file on failure.
Status runWaveformJob(MediaStore& store, const Media& m, int audio, const std::string& path, const Context& ctx,
                      JobCtl& ctl);
