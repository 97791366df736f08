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
};

// Missing keys keep the empty value, unknown keys are ignored; a member of the wrong type
// throws with a readable message (readJSON reports it).
void fromJSON(const nlohmann::json& j, ExportClip& c);
void fromJSON(const nlohmann::json& j, ExportRequest& r);

struct clipJob {
    std::shared_ptr<const Media> m;  // shared, read-only
    double in = 0;                   // clamped to the source
    double out = 0;
    std::string name;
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
};
