/*
 * Decides which audio and subtitle tracks of a source reach the output and writes the ffmpeg
 * arguments for them. validateTrackChoice checks the request; keptTracks builds the list, either
 * from the request's picks or from defaults, and the argument builders walk that list by position.
 * Output stream numbers come from those positions, so the order in KeptTracks has to be the order
 * in which the streams are mapped.
 */
#include "export/track_select.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "export/smart_subtitles.hpp"
#include "export/track_tags.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace {

// Needs the dot: ".MP4" matches, "mp4" does not.
bool mp4FamilyExt(const std::string& ext) {
    const std::string e = toLower(ext);
    return e == ".mp4" || e == ".mov" || e == ".m4v";
}

// Looks up by the stream's own index in the source, not its place in m.Streams. The pointer leads
// into `m` and lasts no longer than it.
const Stream* streamAt(const Media& m, int index) {
    for (auto& s : m.Streams)
        if (s.Index == index) return &s;
    return nullptr;
}

}  // namespace

bool pictureSubtitleCodec(const std::string& c) {
    return c == "hdmv_pgs_subtitle" || c == "dvd_subtitle" || c == "dvb_subtitle" || c == "xsub";
}

// Text fits .mp4, .mov, .m4v and .mkv; picture tracks fit .mkv, and dvd_subtitle also .mp4 but not
// .mov. Any other extension, the empty one included, takes none.
bool containerTakesSubtitle(const std::string& ext, const std::string& codec) {
    const std::string e = toLower(ext);
    if (textSubtitleCodec(codec)) return mp4FamilyExt(e) || e == ".mkv";
    // Matroska keeps every picture format; MP4's only picture subtitles are DVD's.
    if (e == ".mkv") return pictureSubtitleCodec(codec);
    return e == ".mp4" && codec == "dvd_subtitle";
}

KeptTracks keptTracks(const ExportRequest& req, const Media& m, const std::string& ext) {
    KeptTracks k;
    auto picks = req.Tracks.find(m.ID);
    if (picks == req.Tracks.end()) {
        // NoAudio wins over AllAudio; with neither, the first track is kept if there is one.
        const size_t audio = req.NoAudio ? 0 : req.AllAudio ? m.Audio.size() : std::min<size_t>(1, m.Audio.size());
        k.audio.assign(m.Audio.begin(), m.Audio.begin() + static_cast<std::ptrdiff_t>(audio));
        for (const Stream* s : keptSubtitles(m, ext)) k.subtitles.push_back(*s);
        return k;
    }
    k.chosen = true;
    // The order of the picks becomes the output order. Indexes the source lacks are passed over
    // here, as validateTrackChoice is what reports them.
    for (const TrackPick& p : picks->second) {
        const Stream* s = streamAt(m, p.index);
        if (!s || !p.keep) continue;
        Stream t = *s;
        t.Default = p.isDefault;
        if (t.Type == "audio" && !req.NoAudio) k.audio.push_back(std::move(t));
        else if (t.Type == "subtitle" && containerTakesSubtitle(ext, t.Codec)) k.subtitles.push_back(std::move(t));
    }
    return k;
}

Status validateTrackChoice(const ExportRequest& req, const std::vector<clipJob>& clips) {
    auto sourceOf = [&clips](const std::string& id) -> const Media* {
        for (auto& c : clips)
            if (c.m->ID == id) return c.m.get();
        return nullptr;
    };
    for (auto& [id, picks] : req.Tracks) {
        const Media* m = sourceOf(id);
        if (!m) continue;  // a choice for a source no clip uses changes nothing
        std::set<int> seen;
        for (const TrackPick& p : picks) {
            const Stream* s = streamAt(*m, p.index);
            if (!s || (s->Type != "audio" && s->Type != "subtitle"))
                return failf("tracks: {} has no audio or subtitle track with index {}", m->Name, p.index);
            if (!seen.insert(p.index).second) return failf("tracks: track {} of {} is listed twice", p.index, m->Name);
        }
    }
    // Pieces of a join line up track by track.
    if (req.Join && (req.Mode == ExportMode::Copy || req.Mode == ExportMode::Smart) && !req.Tracks.empty()) {
        // Only audio is compared, so an empty extension will do: no container matches it and no
        // subtitles are kept. Sources without picks are compared by their default tracks.
        // Languages and default flags don't count.
        auto signature = [&req](const Media& m) {
            std::string s;
            for (auto& a : keptTracks(req, m, "").audio)
                s += fmt::format("{}audio {} {}Hz {}ch", s.empty() ? "" : ", ", a.Codec, a.SampleRate, a.Channels);
            return s.empty() ? std::string("no audio") : s;
        };
        const std::string first = signature(*clips[0].m);
        for (auto& c : clips)
            if (auto s = signature(*c.m); s != first)
                return failf("the clips' kept audio tracks differ, so they cannot be joined without re-encoding:\n"
                             "\u2022 {}: {}\n\u2022 {}: {}\nKeep matching tracks, or choose Re-encode",
                             clips[0].m->Name, first, c.m->Name, s);
    }
    for (auto& [id, index] : req.CaptionTracks) {
        const Media* m = sourceOf(id);
        if (!m) continue;
        const Stream* s = streamAt(*m, index);
        if (!s || s->Type != "subtitle") return failf("{} has no subtitle track with index {}", m->Name, index);
        if (!textSubtitleCodec(s->Codec))
            return failf("subtitle track {} of {} is made of pictures ({}), which cannot be burned in as captions; "
                         "choose a text subtitle track or an SRT file",
                         index, m->Name, s->Codec);
        if (req.Captions.contains(id))
            return failf("{} has both a caption file and a subtitle track to burn in; choose one", m->Name);
    }
    return ok();
}

std::vector<std::vector<int>> smartSubtitlePicks(const std::vector<KeptTracks>& kept, const std::vector<clipJob>& clips) {
    if (std::none_of(kept.begin(), kept.end(), [](const KeptTracks& k) { return k.chosen; }))
        return smartSubtitleStreams(clips);
    std::vector<std::vector<int>> perClip;
    // `kept` is not empty from here on, since none_of holds for an empty list, so SIZE_MAX never
    // reaches the resize below.
    size_t tracks = SIZE_MAX;
    for (auto& k : kept) {
        std::vector<int> v;
        for (auto& s : k.subtitles)
            if (textSubtitleCodec(s.Codec)) v.push_back(s.Index);
        tracks = std::min(tracks, v.size());
        perClip.push_back(std::move(v));
    }
    // A join needs track k from every clip, so the lists are cut to the shortest: {3, 4} and {2}
    // become {3} and {2}.
    for (auto& v : perClip) v.resize(tracks);
    return perClip;
}

std::vector<std::string> keptTracksTagArgs(const Media& m, const KeptTracks& kept, bool subtitles,
                                           const std::string& ext) {
    std::vector<std::string> a;
    auto append = [&](const std::vector<Stream>& kind, char letter) {
        // Once one track of a kind is marked default, the others get a written "0". With no mark
        // and no choice by the request, the flags are left to ffmpeg.
        const bool flags = kept.chosen || std::any_of(kind.begin(), kind.end(), [](const Stream& s) { return s.Default; });
        for (size_t i = 0; i < kind.size(); i++) {
            auto t = trackTagArgs(kind[i], fmt::format("{}:{}", letter, i), ext, flags);
            a.insert(a.end(), t.begin(), t.end());
        }
    };
    // A video track's flag stays ffmpeg's: MKV writers often leave it unset.
    if (m.Video) {
        auto t = trackTagArgs(*m.Video, "v:0", ext, false);
        a.insert(a.end(), t.begin(), t.end());
    }
    append(kept.audio, 'a');
    if (subtitles) append(kept.subtitles, 's');
    return a;
}

std::vector<std::string> keptSubtitleArgs(const KeptTracks& kept, const std::string& ext, int input) {
    const bool mp4 = mp4FamilyExt(ext);
    std::vector<std::string> a;
    for (size_t i = 0; i < kept.subtitles.size(); i++) {
        const Stream& s = kept.subtitles[i];
        // Text moves between mov_text (MP4, MOV) and SubRip (Matroska); pictures go as they are.
        std::string codec = "copy";
        // For MP4, subrip turns into mov_text and mov_text is copied; for MKV, mov_text turns into
        // srt and ass is copied.
        if (textSubtitleCodec(s.Codec) && (mp4 ? s.Codec != "mov_text" : s.Codec == "mov_text"))
            codec = mp4 ? "mov_text" : "srt";
        // -map takes the source's stream index, while -c:s counts the output's subtitle streams,
        // so these maps have to be the output's first subtitles.
        a.insert(a.end(), {"-map", fmt::format("{}:{}", input, s.Index), fmt::format("-c:s:{}", i), codec});
    }
    return a;
}
