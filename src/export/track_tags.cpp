#include "export/track_tags.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace {

bool handlerNamesTracks(const std::string& ext) {
    const std::string e = toLower(ext);
    return e == ".mp4" || e == ".mov" || e == ".m4v";
}

}  // namespace

std::vector<std::string> trackTagArgs(const Stream& s, const std::string& spec, const std::string& ext, bool flags) {
    std::vector<std::string> a;
    if (!s.Language.empty()) a.insert(a.end(), {"-metadata:s:" + spec, "language=" + s.Language});
    if (!s.Title.empty())
        a.insert(a.end(), {"-metadata:s:" + spec, (handlerNamesTracks(ext) ? "handler_name=" : "title=") + s.Title});
    if (flags) a.insert(a.end(), {"-disposition:" + spec, s.Default ? "default" : "0"});
    return a;
}

size_t keptAudioTracks(const ExportRequest& req, const Media& m) {
    return req.NoAudio ? 0 : req.AllAudio ? m.Audio.size() : std::min<size_t>(1, m.Audio.size());
}

std::vector<const Stream*> keptSubtitles(const Media& m, const std::string& ext) {
    const std::string e = toLower(ext);
    std::vector<const Stream*> kept;
    if (!handlerNamesTracks(e) && e != ".mkv") return kept;
    for (auto& s : m.Streams) {
        if (s.Type != "subtitle") continue;
        // Pictures (PGS, DVD) fit neither text form.
        const bool text = s.Codec == "subrip" || s.Codec == "srt" || s.Codec == "ass" || s.Codec == "ssa" ||
                          s.Codec == "mov_text" || s.Codec == "webvtt";
        if (text) kept.push_back(&s);
    }
    return kept;
}

std::vector<std::string> keptTrackTagArgs(const Media& m, size_t audioTracks, bool subtitles, const std::string& ext) {
    std::vector<std::string> a;
    auto append = [&a, &ext](const std::vector<const Stream*>& kind, char letter) {
        bool flags = std::any_of(kind.begin(), kind.end(), [](const Stream* s) { return s->Default; });
        for (size_t i = 0; i < kind.size(); i++) {
            auto t = trackTagArgs(*kind[i], fmt::format("{}:{}", letter, i), ext, flags);
            a.insert(a.end(), t.begin(), t.end());
        }
    };
    // A video track's flag stays ffmpeg's: MKV writers often leave it unset.
    if (m.Video) {
        auto t = trackTagArgs(*m.Video, "v:0", ext, false);
        a.insert(a.end(), t.begin(), t.end());
    }
    std::vector<const Stream*> audio;
    for (size_t i = 0; i < std::min(audioTracks, m.Audio.size()); i++) audio.push_back(&m.Audio[i]);
    append(audio, 'a');
    if (subtitles) append(keptSubtitles(m, ext), 's');
    return a;
}
