/*
 * Turns the text subtitles of each clip's source into cues on the output's timeline. Tracks are
 * paired across clips by their order among the text streams; ffmpeg converts a chosen stream to
 * SRT, whose cues are cut to the clip and moved to its place. The result can be written back as a
 * single SRT text.
 */
#include "export/smart_subtitles.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "export/captions.hpp"
#include "ffmpeg/command.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {

// Cues that began this long before a clip and still show in it are found too.
constexpr double cueLookBack = 10;

std::vector<int> textSubtitlesOf(const Media& m) {
    std::vector<int> v;
    for (auto& s : m.Streams)
        if (s.Type == "subtitle" && textSubtitleCodec(s.Codec)) v.push_back(s.Index);
    return v;
}

}  // namespace

bool textSubtitleCodec(const std::string& c) {
    return c == "subrip" || c == "srt" || c == "ass" || c == "ssa" || c == "mov_text" || c == "webvtt" || c == "text";
}

std::vector<std::vector<int>> smartSubtitleStreams(const std::vector<clipJob>& clips) {
    if (clips.empty()) return {};
    size_t tracks = SIZE_MAX;
    for (auto& c : clips) tracks = std::min(tracks, textSubtitlesOf(*c.m).size());
    std::vector<std::vector<int>> perClip;
    for (auto& c : clips) {
        auto v = textSubtitlesOf(*c.m);
        // This only shrinks: with sources of 3 and 1 text tracks each row keeps one, so a column
        // index valid for one clip is valid for all.
        v.resize(tracks);
        perClip.push_back(std::move(v));
    }
    return perClip;
}

Result<std::vector<Cue>> clipCues(const Context& ctx, const Tools& tools, const Media& m, int stream, double from,
                                  double to, double at) {
    const double seek = std::max(0.0, from - cueLookBack);
    // The source's own times (-copyts), so a cue that began before the seek keeps its start.
    auto out = command(ctx, tools.FFmpeg,
                       {"-hide_banner", "-nostdin", "-v", "error", "-copyts", "-ss", ffTime(seek), "-t",
                        ffTime(to - seek + 1), "-i", m.Path, "-map", fmt::format("0:{}", stream), "-c:s", "srt", "-f",
                        "srt", "-"})
                   .output();
    if (!out) return fail(out.error());
    std::vector<Cue> cues;
    for (auto c : parseSRT(*out)) {
        const double s = std::max(c.Start - m.StartTime, from), e = std::min(c.End - m.StartTime, to);
        // Also drops cues wholly outside the clip, whose clamped length is negative.
        if (e - s < 0.001) continue;
        // With from 30, to 40 and at 5, a cue at 28 to 32 is clamped to 30 to 32 and lands at 5 to
        // 7.
        c.Start = s - from + at;
        c.End = e - from + at;
        cues.push_back(std::move(c));
    }
    return cues;
}

std::string subtitleCodecFor(const std::string& ext) {
    auto e = toLower(ext);
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    return e == "mp4" || e == "mov" || e == "m4v" ? "mov_text" : "srt";
}

std::string cuesSRT(const std::vector<Cue>& cues) {
    std::string text;
    // Numbering restarts at 1 here, whatever numbers the cues had in their sources.
    int n = 0;
    for (auto& c : cues) text += fmt::format("{}\n{} --> {}\n{}\n\n", ++n, srtTime(c.Start), srtTime(c.End), c.Text);
    return text;
}
