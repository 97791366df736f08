/*
 * Cuts each clip of an export into consecutive pieces that become files of their own.
 * validateSplit lets through at most one way of splitting; splitClips turns that way into a list
 * of cut times per clip, from a fixed step, a step worked out from the bit rate, or the chapters
 * ffprobe reports, and splitAt makes the pieces. Times count in seconds from the source's start,
 * so chapter times are shifted before they are compared with a clip's in and out.
 */
#include "export/split.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"

namespace {

// Pieces shorter than this are joined to the one before: a cut a frame before the clip's end
// would make a file of nothing.
constexpr double shortestPiece = 0.1;

// Sizes are estimated from the source's mean bit rate, which a piece's own can exceed.
constexpr double sizeMargin = 0.9;

// Takes the time as a JSON string or number; a missing key or another type counts as 0. std::stod
// throws on text that is no number, which readChapters catches.
double chapterTime(const nlohmann::json& c, const char* key) {
    auto it = c.find(key);
    if (it == c.end()) return 0;
    if (it->is_string()) return std::stod(it->get<std::string>());
    return it->is_number() ? it->get<double>() : 0;
}

}  // namespace

Result<std::vector<SourceChapter>> readChapters(const Context& ctx, const Tools& tools, const Media& m) {
    auto out = command(ctx, tools.FFprobe, {"-v", "error", "-of", "json", "-show_chapters", m.Path}).output();
    if (!out) return fail(out.error());
    std::vector<SourceChapter> chapters;
    try {
        for (auto& c : nlohmann::json::parse(*out).value("chapters", nlohmann::json::array())) {
            // ffprobe's times include the source's start time: with StartTime 1.4, a chapter at
            // 61.4 becomes 60.
            SourceChapter ch{chapterTime(c, "start_time") - m.StartTime, chapterTime(c, "end_time") - m.StartTime, ""};
            if (auto t = c.find("tags"); t != c.end() && t->is_object()) ch.title = t->value("title", "");
            chapters.push_back(std::move(ch));
        }
    } catch (const std::exception&) {
        return failf("could not read the chapters of {}", m.Name);
    }
    return chapters;
}

Status validateSplit(const ExportRequest& req) {
    const SplitRequest& s = req.Split;
    const int ways = (s.every != 0) + s.chapters + (s.megabytes != 0);
    if (ways > 1) return failf("split: choose one of every, chapters and size");
    // Written as !(x >= 1) so that NaN, which also counts as != 0, is refused along with
    // negatives.
    if (s.every != 0 && !(s.every >= 1)) return failf("split: pieces must be at least 1 second long, not {}", s.every);
    if (s.megabytes != 0 && !(s.megabytes >= 0.01)) return failf("split: pieces must be at least 0.01 MB, not {}", s.megabytes);
    return ok();
}

std::vector<clipJob> splitAt(const clipJob& clip, const std::vector<double>& cuts,
                             const std::vector<std::string>& titles) {
    std::vector<clipJob> pieces;
    auto add = [&](double from, double to, size_t k) {
        clipJob p = clip;
        p.in = from;
        p.out = to;
        // False for the first piece only; meetAtKeyframes relies on this to leave the ends of
        // separate clips alone.
        p.continues = !pieces.empty();
        if (k < titles.size() && !titles[k].empty()) p.name = titles[k];
        pieces.push_back(std::move(p));
    };
    double from = clip.in;
    size_t startedAt = 0;  // the cut (+1) the open piece started at, naming it
    for (size_t k = 0; k < cuts.size(); k++) {
        const double at = cuts[k];
        // A skipped cut leaves the piece open and startedAt unchanged, so that cut's title goes
        // unused. With a clip from 0 to 10 and cuts 3, 3.05 and 7, the pieces are 0-3, 3-7 and
        // 7-10, named by titles 0, 1 and 3.
        if (at - from < shortestPiece || clip.out - at < shortestPiece) continue;
        add(from, at, startedAt);
        from = at;
        startedAt = k + 1;
    }
    add(from, clip.out, startedAt);
    return pieces;
}

// For 10 MB at 8,000,000 bits per second, 80,000,000 bits last 10 s and the margin makes that 9 s.
// A result of 0 means the bit rate is unknown.
double pieceLengthForSize(double megabytes, long long bitRate) {
    if (bitRate <= 0) return 0;
    return megabytes * 1e6 * 8 / static_cast<double>(bitRate) * sizeMargin;
}

Result<std::vector<clipJob>> splitClips(const Context& ctx, const Tools& tools, const ExportRequest& req,
                                        const std::vector<clipJob>& clips) {
    std::vector<clipJob> out;
    for (size_t i = 0; i < clips.size(); i++) {
        const clipJob& c = clips[i];
        std::vector<double> cuts;
        std::vector<std::string> titles;
        double step = req.Split.every;
        if (req.Split.megabytes != 0) {
            step = pieceLengthForSize(req.Split.megabytes, c.m->BitRate);
            if (step <= 0) return failf("clip {}: the bit rate of {} is unknown, so it cannot be split by size", i + 1, c.m->Name);
            if (step < 1) return failf("clip {}: pieces of {} MB would be shorter than a second; choose a larger size", i + 1, req.Split.megabytes);
        }
        if (step > 0) {
            for (double at = c.in + step; at < c.out; at += step) cuts.push_back(at);
        } else if (req.Split.chapters) {
            auto chapters = readChapters(ctx, tools, *c.m);
            if (!chapters) return fail(wrap(fmt::format("clip {}", i + 1), chapters.error()));
            if (chapters->empty()) return failf("clip {}: {} has no chapters to split at", i + 1, c.m->Name);
            // Each piece takes the title of the chapter it starts in.
            titles.push_back(c.name);
            for (auto& ch : *chapters)
                if (ch.start <= c.in + 0.001 && !ch.title.empty()) titles.back() = ch.title;
            for (auto& ch : *chapters)
                if (ch.start > c.in + 0.001 && ch.start < c.out - 0.001) {
                    cuts.push_back(ch.start);
                    titles.push_back(ch.title);
                }
        }
        auto pieces = splitAt(c, cuts, titles);
        out.insert(out.end(), pieces.begin(), pieces.end());
    }
    return out;
}
