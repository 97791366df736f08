#include "media/live_remux.hpp"

#include <fmt/format.h>

#include "util/strings.hpp"

namespace {

bool nativeContainer(const std::string& format) {
    // ffprobe's names: "mov,mp4,m4a,3gp,3g2,mj2" and "matroska,webm".
    return format.starts_with("mov,") || format.starts_with("matroska");
}

// Sound Chromium decodes inside the containers above; PCM it plays from MOV and MP4 only.
bool nativeAudio(const std::string& codec, bool isMov) {
    if (codec == "aac" || codec == "mp3" || codec == "opus" || codec == "vorbis" || codec == "flac") return true;
    return isMov && codec.starts_with("pcm_");
}

bool tenBit(const Stream& v) { return v.PixFmt.find("10") != std::string::npos; }

// The MediaSource codec text for a picture the browser decodes; "" for any other.
std::string liveVideoCodec(const Stream& v) {
    if (v.Codec == "h264") {
        // Chromium decodes 8-bit 4:2:0 H.264 only; the level is the highest it knows.
        if (tenBit(v) || v.PixFmt.starts_with("yuv422") || v.PixFmt.starts_with("yuv444")) return "";
        std::string p = toLower(v.Profile);
        if (p.find("baseline") != std::string::npos) return "avc1.42e033";
        if (p == "main") return "avc1.4d4033";
        if (p.empty() || p == "high") return "avc1.640033";
        return "";
    }
    if (v.Codec == "vp9") return tenBit(v) ? "vp09.02.51.10" : "vp09.00.51.08";
    if (v.Codec == "av1") return tenBit(v) ? "av01.0.13M.10" : "av01.0.13M.08";
    return "";
}

std::string liveAudioCodec(const std::string& codec) {
    if (codec == "aac") return "mp4a.40.2";
    if (codec == "mp3") return "mp4a.6B";
    if (codec == "opus") return "opus";
    if (codec == "flac") return "flac";
    return "";
}

}  // namespace

std::optional<LivePlan> livePlan(const Media& m) {
    if (!m.Video) return std::nullopt;
    std::string video = liveVideoCodec(*m.Video);
    if (video.empty()) return std::nullopt;
    const Stream* audio = m.firstAudio();
    bool isMov = m.Format.starts_with("mov,");
    if (nativeContainer(m.Format) && (!audio || nativeAudio(audio->Codec, isMov))) return std::nullopt;
    LivePlan plan{video, false};
    if (audio) {
        std::string copied = liveAudioCodec(audio->Codec);
        plan.copyAudio = !copied.empty();
        plan.codecs += "," + (copied.empty() ? std::string("mp4a.40.2") : copied);
    }
    return plan;
}

std::vector<std::string> liveRemuxArgs(const Media& m, const LivePlan& plan, double from) {
    std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error", "-nostats"};
    // Input seeking (counted from the file's start) lands on the keyframe at or before `from`;
    // -copyts keeps the source's clock so that the page can place every fragment on its timeline.
    if (from > 0) a.insert(a.end(), {"-ss", fmt::format("{:.6f}", from)});
    a.insert(a.end(), {"-copyts", "-i", m.Path, "-map", "0:" + std::to_string(m.Video->Index), "-c:v", "copy"});
    if (const Stream* audio = m.firstAudio()) {
        a.insert(a.end(), {"-map", "0:" + std::to_string(audio->Index)});
        if (plan.copyAudio) a.insert(a.end(), {"-c:a", "copy"});
        else a.insert(a.end(), {"-c:a", "aac", "-b:a", "160k", "-ac", "2"});
    }
    // frag_discont without edit lists writes each track's own decode times, so the fragments
    // carry the source's times (shifted by kLiveClockAhead) rather than times rebased to zero.
    a.insert(a.end(), {"-sn", "-dn", "-map_chapters", "-1", "-map_metadata", "-1", "-f", "mp4", "-movflags",
                       "frag_keyframe+empty_moov+default_base_moof+frag_discont", "-frag_duration", "1000000", "-flush_packets", "1",
                       "-use_editlist", "0", "-avoid_negative_ts", "disabled", "-output_ts_offset",
                       fmt::format("{}", kLiveClockAhead), "pipe:1"});
    return a;
}
