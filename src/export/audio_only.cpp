/*
 * Checks and builds exports that carry the clips' sound without a picture. keepSoundOnly first
 * swaps each clip's source for an audio-only view, which validateAudioOnly and the later steps
 * then work on. Validation compares the kept tracks or the chosen encoder with the extension
 * lists, and may correct the bitrate. audioOnlyEncodeArgs then builds one ffmpeg command whose
 * filter graph trims each clip, fills missing tracks with silence, joins the pieces and applies
 * the levels.
 */
#include "export/audio_only.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "export/reencode.hpp"
#include "export/track_select.hpp"
#include "export/track_tags.hpp"
#include "export/validate.hpp"
#include "ffmpeg/codecs.hpp"
#include "fs/paths.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {

bool listed(const std::vector<std::string>& l, const std::string& s) { return std::find(l.begin(), l.end(), s) != l.end(); }

// {"m4a", "mka"} gives ".m4a or .mka". The list must not be empty, as its last entry is read.
std::string extList(const std::vector<std::string>& exts) {
    std::vector<std::string> dotted;
    for (auto& e : exts) dotted.push_back("." + e);
    if (dotted.size() == 1) return dotted[0];
    return join(std::vector<std::string>(dotted.begin(), dotted.end() - 1), ", ") + " or " + dotted.back();
}

}  // namespace

// Clips of one source get one shared copy, so comparing their Media pointers still tells whether
// they come from the same source; audioOnlyEncodeArgs relies on this. The original Media is left
// unchanged.
void keepSoundOnly(std::vector<clipJob>& clips) {
    std::map<const Media*, std::shared_ptr<const Media>> made;  // one view per source
    for (auto& c : clips) {
        auto& view = made[c.m.get()];
        if (!view) {
            auto m = std::make_shared<Media>(*c.m);
            m->Video.reset();
            std::erase_if(m->Streams, [](const Stream& s) { return s.Type != "audio"; });
            view = std::move(m);
        }
        c.m = view;
    }
}

std::vector<std::string> audioCopyExts(const std::string& codec) {
    if (codec == "aac") return {"m4a", "mka"};
    if (codec == "opus") return {"opus", "mka"};
    if (codec == "mp3") return {"mp3", "mka"};
    if (codec == "flac") return {"flac", "mka"};
    if (codec == "vorbis") return {"ogg", "mka"};
    if (codec.starts_with("pcm_")) return {"wav", "mka"};
    return {"mka"};  // AC-3, E-AC-3, DTS, TrueHD and the rest
}

std::vector<std::string> audioEncodeExts(const std::string& acodec) {
    if (acodec == "aac") return {"m4a", "mka"};
    if (acodec == "libopus") return {"opus", "mka"};
    if (acodec == "libmp3lame") return {"mp3", "mka"};
    if (acodec == "flac") return {"flac", "mka"};
    return {};
}

Status validateAudioOnly(const Tools& tools, ExportRequest& req, const std::vector<clipJob>& clips,
                         const std::string& ext) {
    if (req.Mode != ExportMode::Copy && req.Mode != ExportMode::Encode)
        return failf("audio only is exported losslessly or re-encoded; choose Lossless or Re-encode");
    if (req.NoAudio) return failf("audio only without its audio leaves nothing to export");
    for (auto& [id, path] : req.Captions)
        if (!path.empty()) return failf("captions need a picture to be burned into; audio only has none");
    for (auto& c : clips)
        if (c.m->Audio.empty()) return failf("{} has no audio", c.m->Name);
    // A clip with no kept track is accepted as long as another clip keeps one. An empty clip list
    // is refused here as well, since all_of is true for it.
    if (std::all_of(clips.begin(), clips.end(), [&](const clipJob& c) { return keptTracks(req, *c.m, "." + ext).audio.empty(); }))
        return failf("every audio track is left out, so an audio-only export has nothing to save");

    // A copy cannot change the codec, so the container has to take each kept track as it is.
    if (req.Mode == ExportMode::Copy) {
        for (auto& c : clips) {
            const KeptTracks kept = keptTracks(req, *c.m, "." + ext);
            if (kept.audio.size() > 1 && ext != "mka" && ext != "m4a")
                return failf("{} keeps {} audio tracks, which only .mka (or .m4a for AAC) holds", c.m->Name, kept.audio.size());
            for (const Stream& track : kept.audio) {
                const std::string& codec = track.Codec;
                auto exts = audioCopyExts(codec);
                if (!listed(exts, ext))
                    return failf("the {} audio of {} is kept as it is in {}, not in {}", codec.empty() ? "unknown" : codec,
                                 c.m->Name, extList(exts), goQuote("." + ext));
            }
        }
        if (req.Join && clips.size() >= 2) {
            auto problem = copyCompatProblem(clips, req.AllAudio);
            if (!problem.empty()) return fail(Error(problem));
        }
        return ok();
    }

    if (req.ACodec.empty() || req.ACodec == "none") return failf("choose an audio codec for an audio-only export");
    const Codec* ac = codecByName(req.ACodec);
    if (!ac || ac->Kind != "audio" || !tools.hasEncoder(ac->Name))
        return failf("audio encoder {} is not available", goQuote(req.ACodec));
    auto exts = audioEncodeExts(ac->Name);
    if (!listed(exts, ext)) return failf("{} audio is written to {}, not {}", ac->Label, extList(exts), goQuote("." + ext));
    // Several kept tracks stay several streams: only Matroska and MP4 audio hold more than one.
    if (ext != "mka" && ext != "m4a")
        for (auto& c : clips)
            if (auto n = keptTracks(req, *c.m, "." + ext).audio.size(); n > 1)
                return failf("{} keeps {} audio tracks, which a {} file cannot hold; keep one track, or save as {}",
                             c.m->Name, n, goQuote("." + ext), listed(exts, "m4a") ? ".m4a or .mka" : ".mka");
    // A bitrate outside 1..1024 is replaced by 192 instead of refused, so the caller's request may
    // change here.
    if (req.ABitrate < 1 || req.ABitrate > 1024) req.ABitrate = 192;
    return ok();
}

std::vector<std::string> audioOnlyEncodeArgs(const std::vector<clipJob>& clips, const ExportRequest& req,
                                             const std::string& ext, const std::vector<std::string>& levels) {
    // concat needs matching formats, so one rate and layout is chosen for all clips and used for
    // the silence too.
    const AudioFormat af = audioFormat(clips, req.ACodec);
    const std::string format = fmt::format("aresample={0},aformat=sample_fmts=fltp:sample_rates={0}:channel_layouts={1}",
                                           af.sampleRate, af.channelLayout);
    // Trimmed on the container's own times where ffmpeg would move them (as the video re-encode does).
    const bool keptTimes = std::any_of(clips.begin(), clips.end(), [](const clipJob& c) { return c.m->timesMayJump(); });
    std::vector<KeptTracks> kept;
    // Starts at 1 and grows to the largest count, so the output has room for the clip that keeps
    // the most tracks.
    size_t tracks = 1;
    for (auto& c : clips) {
        kept.push_back(keptTracks(req, *c.m, ext));
        tracks = std::max(tracks, kept.back().audio.size());
    }
    std::vector<std::string> a = ffmpegBaseArgs();
    // -copyts keeps the container's timestamps, so the trim start below has to include the
    // source's StartTime; otherwise times count from the seek point.
    if (keptTimes) a.push_back("-copyts");
    std::vector<std::string> chains;
    std::string concatIn;
    int next = 0;  // the next ffmpeg input's number
    for (size_t i = 0; i < clips.size(); i++) {
        const clipJob& c = clips[i];
        const Media& m = *c.m;
        // Reading begins up to readLeadIn before the cut, and atrim later removes that excess.
        // With in = 10, from is 9.9995; if the lead-in is shorter than that, skip equals the
        // lead-in. Nearer the start, seek stays at 0 and skip equals from. The -t value grows by
        // skip so that reading still reaches the clip's end.
        const double from = std::max(0.0, c.in - 0.0005), seek = std::max(0.0, from - readLeadIn);
        const double skip = from - seek, trimFrom = keptTimes ? m.StartTime + from : skip;
        a.insert(a.end(), {"-ss", ffTime(seek), "-t", ffTime(c.dur() + skip), "-i", m.Path});
        // Inputs are numbered in the order of their -i options, and silence counts as an input as
        // well. If clip 0 keeps one of two tracks, it is input 0, its silence is 1 and clip 1 is
        // 2.
        const int input = next++;
        for (size_t t = 0; t < tracks; t++) {
            const std::string label = fmt::format("[a{}_{}]", i, t);
            if (t < kept[i].audio.size()) {
                // atrim cuts by timestamp, and asetpts then moves the piece to start at zero, as
                // concat expects.
                chains.push_back(fmt::format("[{0}:{1}]atrim=start={2}:end={3},asetpts=PTS-{2}/TB,{4}{5}", input,
                                             kept[i].audio[t].Index, ffTime(trimFrom), ffTime(trimFrom + c.dur()),
                                             format, label));
            } else {
                // A clip with fewer kept tracks than another is silent on the rest.
                a.insert(a.end(), {"-f", "lavfi", "-t", ffTime(c.dur()), "-i",
                                   fmt::format("anullsrc=r={}:cl={}", af.sampleRate, af.channelLayout)});
                chains.push_back(fmt::format("[{}:a]{}{}", next++, format, label));
            }
            // concat takes its inputs clip by clip, with the tracks in order inside each:
            // [a0_0][a0_1][a1_0][a1_1].
            concatIn += label;
        }
    }
    std::string joined;
    for (size_t t = 0; t < tracks; t++) joined += fmt::format("[j{}]", t);
    chains.push_back(concatIn + fmt::format("concat=n={}:v=0:a={}{}", clips.size(), tracks, joined));
    // The level is set on the joined track, as it was measured; loudnorm leaves 192 kHz.
    for (size_t t = 0; t < tracks; t++)
        chains.push_back(fmt::format("[j{}]{}{}[outa{}]", t, t < levels.size() && !levels[t].empty() ? levels[t] + "," : "",
                                     format, t));
    a.insert(a.end(), {"-filter_complex", join(chains, ";")});
    for (size_t t = 0; t < tracks; t++) a.insert(a.end(), {"-map", fmt::format("[outa{}]", t)});
    a.insert(a.end(), {"-c:a", req.ACodec});
    // FLAC is lossless, so a target bitrate has no meaning for it.
    if (req.ACodec != "flac") a.insert(a.end(), {"-b:a", fmt::format("{}k", req.ABitrate)});
    // Tracks from a filter graph carry no tags: a join of one source's clips keeps its tracks' own.
    const Media& first = *clips[0].m;
    // With a single source, kept[0] speaks for all clips. Clips of several sources get no track
    // tags here.
    if (std::all_of(clips.begin(), clips.end(), [&first](const clipJob& c) { return c.m.get() == &first; })) {
        auto names = keptTracksTagArgs(first, kept[0], false, ext);
        a.insert(a.end(), names.begin(), names.end());
    }
    // Without this ffmpeg would copy an input's chapters, whose times do not fit the cut and
    // joined output.
    a.insert(a.end(), {"-map_chapters", "-1"});
    if (toLower(ext) == ".m4a") a.insert(a.end(), {"-movflags", "+faststart"});
    return a;
}
