/*
 * Turns a track's language, title and default flag into ffmpeg's per-stream arguments, and picks
 * the text subtitle tracks for containers that can hold them.
 */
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

// An empty language or title adds nothing. For the title "Commentary" on "a:1", .mp4 gets
// handler_name=Commentary and .mkv gets title=Commentary, both under -metadata:s:a:1.
std::vector<std::string> trackTagArgs(const Stream& s, const std::string& spec, const std::string& ext, bool flags) {
    std::vector<std::string> a;
    if (!s.Language.empty()) a.insert(a.end(), {"-metadata:s:" + spec, "language=" + s.Language});
    if (!s.Title.empty())
        a.insert(a.end(), {"-metadata:s:" + spec, (handlerNamesTracks(ext) ? "handler_name=" : "title=") + s.Title});
    if (flags) a.insert(a.end(), {"-disposition:" + spec, s.Default ? "default" : "0"});
    return a;
}

// The pointers lead into m.Streams, so `m` must outlive them.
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

