#pragma once
// The neutral cut that every timeline format is written from and read into: sources with
// their frame rate as an exact fraction, clips as whole frames of their own source's rate.
#include <optional>
#include <string>
#include <vector>

struct Rational {
    long long num = 0;
    long long den = 1;
    bool valid() const { return num > 0 && den > 0; }
    double value() const { return den ? static_cast<double>(num) / static_cast<double>(den) : 0; }
    bool operator==(const Rational& o) const { return num * o.den == o.num * den; }
};

struct TimelineSource {
    std::string path;  // absolute
    std::string name;  // the file name
    Rational rate;     // video frame rate; audio-only sources count in the cut's rate
    bool hasVideo = true;
    int width = 0;
    int height = 0;
    int audioTracks = 0;
    int audioChannels = 0;  // of the first track
    int sampleRate = 0;
    long long frames = 0;      // length in frames of `rate`
    long long startFrame = 0;  // the start timecode as a frame count of `rate`
    bool dropFrame = false;    // its timecode counts drop-frame
};

struct TimelineClip {
    size_t source = 0;  // index into Timeline::sources
    long long in = 0;   // first frame
    long long out = 0;  // one past the last frame
    std::string name;
};

struct Timeline {
    std::string name;
    std::vector<TimelineSource> sources;
    std::vector<TimelineClip> clips;
};

enum class TimelineFormat { Fcpxml, Xmeml, Mlt, Edl, Otio };

// What a timeline file names for one clip: its media (a path, or only a file name where the
// format keeps no more) and the frames it takes, counted from the media's first frame.
struct ImportedClip {
    std::string path;
    std::string name;
    Rational rate;
    long long in = 0;
    long long out = 0;
};

struct ImportedTimeline {
    TimelineFormat format = TimelineFormat::Fcpxml;
    std::vector<ImportedClip> clips;
    std::vector<std::string> problems;  // one text per clip or line left out
};

// Facts about a source that a format without them (an EDL) needs to read its timecodes.
struct SourceFacts {
    std::string path;
    Rational rate;
    long long startFrame = 0;
};
