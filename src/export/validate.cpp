/*
 * Checks an export request against its sources, the output's container and the encoders ffmpeg
 * has. resolveClips turns the request's clips into jobs tied to loaded sources, and validateSmart
 * and copyCompatProblem work on those jobs. validateGIF and validateEncode also change the
 * request, replacing some unusable settings with defaults and turning audio off where there is
 * none to write. Joins compare sources through text signatures, which double as the explanation
 * shown to the user when they differ.
 */
#include "export/validate.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "export/formats.hpp"
#include "export/track_select.hpp"
#include "ffmpeg/codecs.hpp"
#include "media/probe.hpp"
#include "util/quote.hpp"

// Never returns an empty list: having no clips, or a single bad one, fails the whole request. Clip
// numbers in messages start at 1.
Result<std::vector<clipJob>> resolveClips(const MediaStore& store, const std::vector<ExportClip>& clips) {
    if (clips.empty()) return failf("there are no clips to export");
    std::vector<clipJob> out;
    out.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); i++) {
        const ExportClip& c = clips[i];
        auto m = store.get(c.Src);
        if (!m) return failf("clip {}: source video is not loaded", i + 1);
        clipJob j;
        // Clamped to the source: 0 to 12 asked of a 10 s video gives 0 to 10. A clip wholly past
        // the end, such as 11 to 12, comes out with a negative length and fails the test below,
        // whose message shows the times as asked.
        j.in = std::max(0.0, c.In);
        j.out = std::min(c.Out, m->Duration);
        if (j.out - j.in < 0.01) return failf("clip {} is empty (in {:.3f}, out {:.3f})", i + 1, c.In, c.Out);
        j.name = c.Name;
        if (c.Rotate != 0 && c.Rotate != 90 && c.Rotate != 180 && c.Rotate != 270)
            return failf("clip {}: rotate must be 0, 90, 180 or 270, not {}", i + 1, c.Rotate);
        j.rotate = c.Rotate;
        j.m = std::move(m);
        out.push_back(std::move(j));
    }
    return out;
}

// Gives text such as "video h264 High 1920x1080 yuv420p, audio aac 48000Hz 2ch". It is compared as
// well as shown, so a property added here makes joins stricter.
std::string formatSignature(const Media& m, bool allAudio) {
    std::vector<std::string> parts;
    if (m.Video) {
        const Stream& v = *m.Video;
        parts.push_back(fmt::format("video {} {} {}x{} {}", v.Codec, v.Profile, v.Width, v.Height, v.PixFmt));
    } else {
        parts.push_back("no video");
    }
    size_t considered = allAudio ? m.Audio.size() : std::min<size_t>(1, m.Audio.size());
    for (size_t i = 0; i < considered; i++) {
        const Stream& a = m.Audio[i];
        parts.push_back(fmt::format("audio {} {}Hz {}ch", a.Codec, a.SampleRate, a.Channels));
    }
    if (considered == 0) parts.push_back("no audio");
    std::string s;
    for (size_t i = 0; i < parts.size(); i++) s += (i ? ", " : "") + parts[i];
    return s;
}

namespace {

std::string compatProblem(const std::vector<clipJob>& clips, const char* method,
                          const std::function<std::string(const Media&)>& signature) {
    if (clips.empty()) return "";
    const Media& ref = *clips[0].m;
    const std::string refSig = signature(ref);
    for (size_t i = 1; i < clips.size(); i++) {
        const Media& m = *clips[i].m;
        // Clips cut from one source match themselves, whether recognised by object or by ID.
        if (&m == &ref || m.ID == ref.ID) continue;
        std::string sig = signature(m);
        if (sig != refSig)
            return fmt::format(
                "{} join needs all sources to have the same format, but they differ:\n\u2022 {}: {}\n\u2022 {}: "
                "{}\nUse Re-encode, or export each clip separately.",
                method, ref.Name, refSig, m.Name, sig);
    }
    return "";
}

// Profiles whose settings the re-encoded edges can match, so that they play in one stream with
// the copied parts (the edges' encoders take these names).
bool smartProfile(const std::string& codec, const std::string& profile) {
    static const std::set<std::string> h264 = {"Baseline", "Constrained Baseline", "Main",        "High",
                                               "High 10",  "High 4:2:2",           "High 4:4:4 Predictive"};
    static const std::set<std::string> hevc = {"Main", "Main 10"};
    // Any codec but h264 is looked up as HEVC, so validateSmart checks the codec first. Names are
    // matched exactly, and an empty or unlisted profile is refused.
    return (codec == "h264" ? h264 : hevc).contains(profile);
}

// Audio codecs a smart cut copies: ones that MP4 and MKV outputs both carry as they are.
bool smartAudioCodec(const std::string& c) {
    return c == "aac" || c == "mp3" || c == "ac3" || c == "eac3" || c == "opus";
}

// Searches within the text because ffprobe names a family of formats at once, such as
// "mov,mp4,m4a,3gp,3g2,mj2".
bool smartContainer(const std::string& format) {
    return format.find("mp4") != std::string::npos || format.find("mov") != std::string::npos ||
           format.find("matroska") != std::string::npos;
}

}  // namespace

std::string copyCompatProblem(const std::vector<clipJob>& clips, bool allAudio) {
    return compatProblem(clips, "Lossless", [allAudio](const Media& m) { return formatSignature(m, allAudio); });
}

// Each clip's source goes through the checks in turn, from its video to the encoder and the audio,
// and the first failure is returned. `ext` has no dot here, so one is added for keptTracks and for
// the message.
Status validateSmart(const Tools& tools, const ExportRequest& req, const std::vector<clipJob>& clips,
                     const std::string& ext) {
    if (std::find(smartExts().begin(), smartExts().end(), ext) == smartExts().end())
        return failf("smart export writes .mp4, .mov or .mkv outputs, not {}", goQuote("." + ext));
    for (size_t i = 0; i < clips.size(); i++) {
        const Media& m = *clips[i].m;
        if (!m.Video) return failf("{} has no video to cut; choose Lossless or Re-encode", m.Name);
        const Stream& v = *m.Video;
        if (v.Codec != "h264" && v.Codec != "hevc")
            return failf("smart export handles H.264 and HEVC video, but {} is {}; choose Re-encode", m.Name,
                         v.Codec.empty() ? "of an unknown codec" : v.Codec);
        if (!smartProfile(v.Codec, v.Profile))
            return failf("smart export re-encodes the edges to match the source, which it cannot do for {} video of "
                         "the {} profile in {}; choose Re-encode",
                         v.Codec, v.Profile.empty() ? "unknown" : v.Profile, m.Name);
        if (v.Interlaced)
            return failf("smart export handles progressive video, but {} is interlaced; choose Re-encode", m.Name);
        if (!smartContainer(m.Format))
            return failf("smart export reads MP4, MOV and MKV files, but {} is {}; choose Re-encode", m.Name, m.Format);
        const char* enc = v.Codec == "h264" ? "libx264" : "libx265";
        if (!tools.hasEncoder(enc))
            return failf("smart export of {} needs the {} encoder, which this ffmpeg lacks; choose Re-encode", m.Name, enc);
        // Looks at the tracks that will be kept, so an audio track the request drops cannot block
        // the export.
        const auto kept = keptTracks(req, m, "." + ext).audio;
        for (size_t t = 0; t < kept.size(); t++) {
            if (smartAudioCodec(kept[t].Codec)) continue;
            // A problem in the first track suggests re-encoding only; in a later track, keeping
            // just the first is a way out too, hence two messages.
            if (t == 0)
                return failf("smart export copies the audio, which it cannot do for {} audio in {}; choose Re-encode",
                             kept[t].Codec, m.Name);
            return failf("smart export copies every audio track, which it cannot do for {} audio (track {}) in {}; "
                         "keep the first track only, or choose Re-encode",
                         kept[t].Codec, t + 1, m.Name);
        }
    }
    if (req.Join && clips.size() >= 2) {
        // The frame rate joins the signature here, compared as text: otherwise equal sources at
        // 25/1 and 30/1 are refused.
        auto problem = compatProblem(clips, "Smart", [&](const Media& m) {
            return fmt::format("{}, {} fps", formatSignature(m, req.AllAudio && !req.NoAudio),
                               m.Video ? m.Video->FrameRate : "");
        });
        if (!problem.empty()) return fail(Error(problem));
    }
    return ok();
}

Status validateGIF(ExportRequest& req, const std::string& ext) {
    if (ext != "gif") return failf("animated GIF export needs a .gif output, not {}", goQuote("." + ext));
    if (req.Height < 0 || req.Height > 8640) return failf("invalid output height {}", req.Height);
    double fps = parseRatio(req.FPS, '/');
    // The negated range also refuses NaN. GIF delays count hundredths of a second, and 50 fps is a
    // delay of 2.
    if (!(fps > 0 && fps <= 50)) return failf("invalid GIF frame rate {} (up to 50 fps)", goQuote(req.FPS));
    // An unknown dither falls back to the first in the list instead of failing.
    if (std::find(gifDithers().begin(), gifDithers().end(), req.Dither) == gifDithers().end()) req.Dither = gifDithers()[0];
    req.NoAudio = true;
    return ok();
}

Status validateEncode(const Tools& tools, ExportRequest& req, const std::string& ext) {
    const Container* box = containerByExt(ext);
    if (!box) return failf("re-encoding supports .mp4, .mkv, .mov and .webm outputs, not {}", goQuote("." + ext));

    const Codec* vc = codecByName(req.VCodec);
    // Checking Kind stops an audio encoder's name from passing as a video one.
    if (!vc || vc->Kind != "video" || !tools.hasEncoder(vc->Name))
        return failf("video encoder {} is not available", goQuote(req.VCodec));
    if (!containerHasVideo(*box, vc->Family)) return failf("{} cannot contain {} video", box->Label, vc->Label);

    // Set before the lookup, so that "none" is not reported as an unavailable encoder.
    if (req.ACodec.empty() || req.ACodec == "none") req.NoAudio = true;
    if (!req.NoAudio) {
        const Codec* ac = codecByName(req.ACodec);
        if (!ac || ac->Kind != "audio" || !tools.hasEncoder(ac->Name))
            return failf("audio encoder {} is not available", goQuote(req.ACodec));
        if (!containerHasAudio(*box, ac->Family)) return failf("{} cannot contain {} audio", box->Label, ac->Label);
    }

    // Quality and audio bit rate are replaced without a message when out of range, the upper limit
    // of quality being the encoder's own; a bad height or frame rate fails instead. Height 0 and
    // an empty frame rate pass.
    if (req.Quality < 0 || req.Quality > vc->MaxQ) req.Quality = vc->DefQ;
    if (req.Height < 0 || req.Height > 8640) return failf("invalid output height {}", req.Height);
    if (!req.FPS.empty() && !(parseRatio(req.FPS, '/') > 0)) return failf("invalid frame rate {}", goQuote(req.FPS));
    if (req.ABitrate < 1 || req.ABitrate > 1024) req.ABitrate = 192;
    return ok();
}
