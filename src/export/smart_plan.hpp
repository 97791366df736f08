#pragma once
// Where a frame-exact cut may copy the source and where it must re-encode. Pure: works on
// packet lists read around the cut points, so every rule is testable without ffmpeg.
#include <optional>
#include <string>
#include <vector>

// Every export seeks this much before a cut, so a frame exactly on it is kept.
inline constexpr double seekEarly = 0.0005;
// How far past a cut packet reads go, so the frames decoded after it are seen too.
inline constexpr double packetReadAhead = 1.5;

// One packet of the source, times in seconds from the source's start.
struct SmartPacket {
    double pts = 0;
    double dts = 0;
    double dur = 0;
    bool key = false;
};

enum class PieceKind { Encode, Copy };

// One run of ffmpeg for one stretch of a clip's video.
struct SmartPiece {
    PieceKind kind = PieceKind::Encode;
    double start = 0;  // time of its first frame
    double end = 0;    // time of the frame after its last; its length is end - start
    double seek = 0;   // "-ss" before the input
    // Encode: frames shown before seek + limit are kept. Copy: "-t" after the input,
    // which ends a stream copy at the first packet decoded at or after seek + limit; 0 copies on
    // to the end of the source.
    double limit = 0;
    double delay = 0;  // Copy: how long its first packet is decoded before it is shown
    // Encode: seconds decoded after the seek and dropped before seek + lead, where the first
    // frame kept is a leading picture of an open GOP's keyframe and needs the GOP before it.
    double lead = 0;
};

struct ClipPlan {
    std::vector<SmartPiece> pieces;
    double first = 0;  // time of the clip's first frame
    double end = 0;    // time of the frame after its last
    double encoded() const;  // seconds of video re-encoded
};

// Where a stream copy that begins at or before packet `from` (a keyframe, in decode order) can
// stop so that it shows every frame up to a time and none from there on, as late as possible
// while showing nothing at or after `hi`.
struct CopyEnd {
    size_t cut = 0;     // index of the first packet left out (v.size(): copy to the end)
    double end = 0;     // time of the first frame left out
    double stop = 0;    // decode time between the last copied packet and the first one left out
};
std::optional<CopyEnd> copyEnd(const std::vector<SmartPacket>& v, size_t from, double hi);

// `video` holds the packets the clip's cut points need, in decode order: from the keyframe at or
// before In to a little past the first keyframe at or after In, and from the keyframe before
// the last one ahead of Out to a little past Out (one list when the two overlap). The clip
// keeps the frames shown from In up to just before Out (half a millisecond early on both ends,
// as every export seeks). Nothing is copied when no keyframe lies inside the clip, or when its
// keyframe has leading pictures that need frames before it (an open GOP).
ClipPlan planClip(const std::vector<SmartPacket>& video, double in, double out);
// The same clip re-encoded whole (when its first keyframe cannot start a copy).
ClipPlan planWholeClip(const std::vector<SmartPacket>& video, double in, double out);

// Audio of one clip: copied packets starting at `seek`, `frames` of them, after `gap` seconds
// of silence.
struct AudioCut {
    double seek = 0;
    int frames = 0;
    double frameDur = 0;
    double gap = 0;
    double length() const { return frames * frameDur; }
};

// The clip shows the source from `firstVideo` to `endVideo` and starts at `videoStart` in the
// output, whose audio so far ends at `audioSoFar`. The audio packet shown nearest the first frame
// (or the first one, where the audio starts later) starts the clip's audio, in its place; the
// count keeps the audio within half a frame of the clip's end. Empty when the clip has no audio.
std::optional<AudioCut> planAudio(const std::vector<SmartPacket>& audio, double firstVideo, double endVideo,
                                  double videoStart, double audioSoFar);
