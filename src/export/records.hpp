#pragma once
// The records that travel through an export: the request as posted, the resolved clip the
// job works on, and the common output format of a re-encoded or GIF export.
#include <map>
#include <memory>
#include <string>
#include <vector>


#include "captions/srt.hpp"
#include "export/mode.hpp"
#include "media/media.hpp"
#include "util/json_fwd.hpp"

struct ExportClip {
    std::string Src;
    double In = 0;
    double Out = 0;
    std::string Name;  // optional; titles its chapter and names its own file
    int Rotate = 0;    // degrees clockwise added to the source's own turn: 0, 90, 180 or 270
};

// One audio or subtitle track of a source as the request chose it.
struct TrackPick {
    int index = -1;  // the stream's index in the source
    bool keep = true;
    bool isDefault = false;
};

// EBU R128 normalisation asked for: integrated loudness (LUFS) and true peak (dBTP).
struct LoudnessTarget {
    bool on = false;
    double target = -16;
    double truePeak = -1;
};

// Cutting each clip into separate files: every so many seconds, at the source's chapters, or
// into pieces of at most so many megabytes.
struct SplitRequest {
    double every = 0;
    bool chapters = false;
    double megabytes = 0;
    bool asked() const { return every != 0 || chapters || megabytes != 0; }
};

struct ExportRequest {
    std::vector<ExportClip> Clips;
    ExportMode Mode = ExportMode::Unknown;
    bool Join = false;
    std::string Output;
    bool Overwrite = false;
    bool NoAudio = false;
    bool AllAudio = false;
    bool NoVideo = false;  // the clips' audio alone, into an audio container
    std::string VCodec;
    int Quality = 0;
    std::string Speed;
    int Height = 0;
    std::string FPS;
    std::string ACodec;
    int ABitrate = 0;
    std::string Dither;
    bool Loop = false;
    bool Chapters = true;  // joined MP4, MOV and MKV outputs get one chapter per clip
    std::map<std::string, std::string> Captions;  // source id -> SRT path
    std::string CaptionSize;
    std::string CaptionStyle;
    bool KeepTimes = false;  // frames keep their source times (no rate forced); FPS still paces made-up video
    // Source id -> its audio and subtitle tracks in output order; a source not named keeps the
    // tracks the flags above choose.
    std::map<std::string, std::vector<TrackPick>> Tracks;
    std::map<std::string, int> CaptionTracks;  // source id -> embedded text subtitle stream to burn in
    double Volume = 0;                          // dB added to the audio
    LoudnessTarget Loudness;
    SplitRequest Split;
};

// Missing keys keep the empty value, unknown keys are ignored; a member of the wrong type
// throws with a readable message (readJSON reports it).
void fromJSON(const nlohmann::json& j, ExportClip& c);
void fromJSON(const nlohmann::json& j, ExportRequest& r);
// The request member "tracks" of `j` into `tracks`, when present (the remux request has it too).
void readTrackPicks(const nlohmann::json& j, std::map<std::string, std::vector<TrackPick>>& tracks);

struct clipJob {
    std::shared_ptr<const Media> m;  // shared, read-only
    double in = 0;                   // clamped to the source
    double out = 0;
    std::string name;
    int rotate = 0;  // degrees clockwise added to the source's own turn
    bool continues = false;  // a split piece that starts where the clip's previous piece ends
    std::vector<Cue> cues;  // the source's cues, unshifted; only when captions are requested
    std::string captions;   // this clip's caption file, set by writeClipCaptions

    double dur() const { return out - in; }
};

struct graphFormat {
    int Width = 0;
    int Height = 0;
    std::string FPS;
    std::string PixFmt;
    int SampleRate = 0;  // 0: the graph has no audio
    std::string ChannelLayout;
    std::string CaptionSize;
    std::string CaptionStyle;
    bool KeepTimes = false;  // frames keep their source times (no rate forced); FPS still paces made-up video
    std::vector<std::string> AudioLevel;  // per output audio track: level filters applied after the join
};
