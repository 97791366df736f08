/*
 * Turns a caption request into text files that ffmpeg can burn into the picture. attachCaptions
 * comes first: it refuses lossless and smart exports, settles size and style, and copies each
 * source's cues into the clips cut from it. writeClipCaptions then trims those cues, shifts them
 * to the clip's own start and leaves the file's path in the clip. captionFilter builds the filter
 * for one such path, with filterArg protecting the path and the style through both layers of
 * ffmpeg's parsing.
 */
#include "export/captions.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "export/srt_file.hpp"
#include "fs/paths.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
struct SizeRow {
    const char* key;
    double size;
};
const SizeRow captionSizes[] = {{"small", 12}, {"medium", 16}, {"large", 21}};

struct StyleRow {
    const char* key;
    std::string settings;
};
// The first row doubles as the fallback of captionStyleSettings, so outline has to stay in front.
const StyleRow captionStyles[] = {
    {"outline", "BorderStyle=1,Outline=1.3,Shadow=0"},
    {"box", "BorderStyle=3,Outline=1.5,Shadow=0,OutlineColour=&H00000000"},
};
}  // namespace

bool isCaptionSize(const std::string& key) {
    return std::any_of(std::begin(captionSizes), std::end(captionSizes), [&](auto& r) { return key == r.key; });
}
bool isCaptionStyle(const std::string& key) {
    return std::any_of(std::begin(captionStyles), std::end(captionStyles), [&](auto& r) { return key == r.key; });
}

double captionFontSize(const std::string& key) {
    for (auto& r : captionSizes)
        if (key == r.key) return r.size;
    // Must equal the medium row, the key attachCaptions puts in place of an unknown size.
    return 16;
}

const std::string& captionStyleSettings(const std::string& key) {
    for (auto& r : captionStyles)
        if (key == r.key) return r.settings;
    // The reference points into a table that lives as long as the program, so callers may keep it.
    return captionStyles[0].settings;
}

Status attachCaptions(ExportRequest& req, std::vector<clipJob>& clips, bool canDrawCaptions) {
    // Without captions this returns ahead of the checks below, so every mode passes and an unknown
    // size or style stays as it came.
    if (req.Captions.empty()) return ok();
    if (req.Mode == ExportMode::Copy)
        return failf("lossless export cannot add captions; choose Re-encode or Animated GIF to burn them in");
    if (req.Mode == ExportMode::Smart)
        return failf("smart export cannot add captions; choose Re-encode or Animated GIF to burn them in");
    if (!canDrawCaptions)
        return failf("this ffmpeg cannot draw captions: it was built without the subtitles filter (libass)");
    if (!isCaptionSize(req.CaptionSize)) req.CaptionSize = "medium";
    if (!isCaptionStyle(req.CaptionStyle)) req.CaptionStyle = "outline";

    // Read afresh: a caption file edited after the page loaded it is exported as it is now.
    std::map<std::string, std::vector<Cue>> loaded;
    // All files are loaded before a clip is touched, so one that fails to load leaves the cues of
    // every clip as they were.
    for (auto& [src, path] : req.Captions) {
        auto cues = loadSRT(path);
        if (!cues) return fail(cues.error());
        loaded[src] = std::move(*cues);
    }
    // Cues are found by source ID and copied, since several clips may share a source. A clip whose
    // source has no captions gets its old cues cleared.
    for (auto& c : clips) {
        auto it = loaded.find(c.m->ID);
        c.cues = it == loaded.end() ? std::vector<Cue>{} : it->second;
    }
    return ok();
}

std::string srtTime(double x) {
    // Rounds down to whole milliseconds. The tiny addition rescues products that fall a hair
    // short: 1000.9999999 still gives 1001.
    auto ms = static_cast<long long>(std::floor(x * 1000 + 0.000001));
    return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string clipCaptionText(const clipJob& clip) {
    std::string text;
    int n = 0;
    for (auto& cue : clip.cues) {
        double s = std::max(cue.Start, clip.in);
        double e = std::min(cue.End, clip.out);
        // Cues outside the clip, or touching it by less than a millisecond, are not shown.
        if ((e - clip.in) - (s - clip.in) < 0.001) continue;
        // The number rises only for cues that are kept, so the entries count from 1 without gaps.
        // With a clip from 10 to 20, a cue from 8 to 12 is written as 0 to 2 seconds.
        text += fmt::format("{}\n{} --> {}\n{}\n\n", ++n, srtTime(s - clip.in), srtTime(e - clip.in), cue.Text);
    }
    return text;
}

Status writeClipCaptionsIn(std::vector<clipJob>& clips, const std::string& parent, std::string& folder) {
    namespace fs = std::filesystem;
    folder.clear();
    for (size_t i = 0; i < clips.size(); i++) {
        std::string text = clipCaptionText(clips[i]);
        if (text.empty()) continue;
        // The folder is made at the first clip that has text, so an export without visible cues
        // leaves nothing on disk.
        if (folder.empty()) {
            auto dir = makeTempDir(parent, "trimora-captions-");
            if (!dir) return fail(dir.error());
            folder = *dir;
        }
        // Numbered by the clip's position, not by files written: if only the third clip has cues,
        // the single file is clip_0003.srt.
        fs::path p = fsPath(folder) / fmt::format("clip_{:04d}.srt", i + 1);
        if (auto st = platform::writeTextFile(pathText(p), text); !st) return st;
        clips[i].captions = pathText(p);
    }
    return ok();
}

Status writeClipCaptions(std::vector<clipJob>& clips, std::string& folder) {
    return writeClipCaptionsIn(clips, platform::tempDir(), folder);
}

std::string captionFilter(const std::string& path, const graphFormat& f) {
    // The shorter side always measures 288 units, so sizes look the same at any resolution.
    double u = std::min(f.Width, f.Height) / 288.0;
    // For 1920x1080, u is 3.75 and the script measures 512x288; for 1080x1920 it is 288x512.
    // Keeping the output's proportions keeps the letters undistorted.
    long long playX = roundHalfAway(f.Width / u), playY = roundHalfAway(f.Height / u);
    std::string style = fmt::format("PlayResX={},PlayResY={},ScaledBorderAndShadow=yes,Fontsize={},{}", playX, playY,
                                    captionFontSize(f.CaptionSize), captionStyleSettings(f.CaptionStyle));
    return "subtitles=filename=" + filterArg(path) + ":force_style=" + filterArg(style);
}

// Reads the code point at i, which must lie inside s, and returns the bytes it used. This is at
// least 1, even for a broken sequence, so the loop in escapeChars moves forward. The bytes C3 A9
// give 3 << 6 | 0x29, which is 0xE9.
static size_t decodeRune(std::string_view s, size_t i, char32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !validUtf8(s.substr(i, len))) {
        cp = 0xFFFD;
        return 1;
    }
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

std::string escapeChars(std::string_view s, std::u32string_view set) {
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t len = decodeRune(s, i, cp);
        if (set.find(cp) != std::u32string_view::npos) out += '\\';
        // A length of 1 marks a bad byte; a genuine U+FFFD in the text takes three bytes and is
        // copied as it is.
        if (cp == 0xFFFD && len == 1) out += "\xEF\xBF\xBD";
        else out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// The order matters, because the second pass must also escape the backslashes the first one added.
// A colon becomes \: and then \\:, while a comma is touched only by the second pass and becomes
// \,.
std::string filterArg(std::string_view s) {
    // First the quoting of an option value, then that of the filter graph around it.
    return escapeChars(escapeChars(s, U"\\':"), U"\\'[],;");
}
