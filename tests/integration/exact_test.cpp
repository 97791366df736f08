// Every export mode measured frame by frame on the corpus: one table of cuts per source, run
// through each mode that takes the source, and one checker (support/exact_check) that compares
// the output with ffmpeg's decode of the source. A failing row names source, cut and mode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"
#include "support/corpus.hpp"
#include "support/exact_check.hpp"
#include "support/export_suite.hpp"
#include "support/fixtures.hpp"
#include "util/strings.hpp"

namespace {

using testing_support::CheckedClip;
using testing_support::CorpusSource;
using testing_support::CutMode;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int toEnd = -1;

struct FrameClip {
    std::string src;  // corpus name; empty: the row's source
    int from = 0;     // first frame
    int to = 0;       // frame after the last, or toEnd
};

struct Cut {
    std::string name;
    std::vector<FrameClip> clips;
};

// The table of one source, placed by its GOP: cuts on, after and before keyframes, inside a
// GOP, at the very start and end, under a second, and joins.
std::vector<Cut> cutsFor(const CorpusSource& s, int frames) {
    const int g = s.gop;
    std::vector<Cut> all = {
        {"on a keyframe", {{"", g, 2 * g + g / 2}}},
        {"one after a keyframe", {{"", g + 1, 2 * g + 1}}},
        {"one before a keyframe", {{"", 2 * g - 1, 3 * g - 1}}},
        {"mid-GOP", {{"", g / 2, g + g / 2 + 3}}},
        {"from the start", {{"", 0, g + 3}}},
        {"to the end", {{"", frames - g - 7, toEnd}}},
        {"sub-second", {{"", g + 3, g + 3 + 9}}},
        {"two clips joined", {{"", g + 1, g + g / 2}, {"", 2 * g + 2, 3 * g - 1}}},
    };
    static const std::vector<std::string> full = {"x264-closed", "x264-open", "x265-10-open", "ts-offset", "vfr"};
    if (std::find(full.begin(), full.end(), s.name) == full.end())
        std::erase_if(all, [](const Cut& c) {
            return c.name != "one after a keyframe" && c.name != "one before a keyframe" && c.name != "to the end";
        });
    if (s.name == "x264-closed") all.push_back({"two sources joined", {{"", g + 1, 2 * g + 3}, {"x264-long", 5, 60}}});
    std::vector<Cut> fit;
    for (auto& c : all) {
        bool ok = true;
        for (auto& k : c.clips) ok = ok && k.from >= 0 && (k.to == toEnd || (k.to <= frames && k.to > k.from));
        if (ok) fit.push_back(c);
    }
    return fit;
}

struct ModeRun {
    std::string mode;  // as the request names it
    CutMode check;
    std::string ext;
};

std::vector<ModeRun> modesFor(const CorpusSource& s) {
    std::vector<ModeRun> m = {{"copy", CutMode::Lossless, s.ext}, {"encode", CutMode::Exact, "mp4"}};
    if (s.name == "x264-closed" || s.name == "vfr") m.push_back({"gif", CutMode::Gif, "gif"});
    if (s.h26x) m.push_back({"smart", CutMode::Exact, s.ext});
    return m;
}

// What the tagged sources must keep: the subtitle track and its language and name, the first
// audio track's language, name and default flag, the file's title. Empty when all are there.
std::string tracksProblem(const std::string& path) {
    auto out = command(Context::background(), "ffprobe",
                       {"-v", "error", "-show_entries",
                        "stream=codec_type:stream_tags=language,title,handler_name:stream_disposition=default:format_tags=title",
                        "-of", "json", path})
                   .output();
    if (!out) return "ffprobe: " + out.error().message();
    auto j = json::parse(*out, nullptr, false);
    // MP4 keeps a track's name as its handler name, MKV as its title.
    auto nameOf = [](const json& tags) { return tags.value("title", tags.value("handler_name", "?")); };
    std::string subLang, subName, audioLang, audioTitle;
    int audioDefault = -1;
    for (auto& st : j.value("streams", json::array())) {
        auto tags = st.value("tags", json::object());
        if (st.value("codec_type", "") == "subtitle" && subLang.empty()) {
            subLang = tags.value("language", "?");
            subName = nameOf(tags);
        }
        if (st.value("codec_type", "") == "audio" && audioLang.empty()) {
            audioLang = tags.value("language", "?");
            audioTitle = nameOf(tags);
            audioDefault = st.value("disposition", json::object()).value("default", -1);
        }
    }
    std::string title = j.value("format", json::object()).value("tags", json::object()).value("title", "?");
    if (subLang == "fra" && subName == "Sous-titres" && audioLang == "eng" && audioTitle == "Main" && audioDefault == 1 &&
        title == "Corpus clip")
        return "";
    return fmt::format("tracks: subtitle language {} name {}, audio language {} title {} default {}, file title {}",
                       subLang.empty() ? "(no subtitle track)" : subLang, subName, audioLang, audioTitle, audioDefault,
                       title);
}

// One test per source and mode, so ctest runs them side by side.
struct ExactParam {
    std::string source, mode;
};

void PrintTo(const ExactParam& p, std::ostream* os) { *os << p.source << " " << p.mode; }

class Exact : public testing_support::ExportSuite, public ::testing::WithParamInterface<ExactParam> {
protected:
    static void SetUpTestSuite() {
        testing_support::corpus();
        startApp();
    }

    std::string idOf(const std::string& path) { return testing_support::probeVia(*app, path).value("id", ""); }
    double durationOf(const std::string& path) {
        return testing_support::probeVia(*app, path).value("duration", 0.0);
    }

    // A lossless copy may end before Out only where the export check said so beforehand, with a
    // warning naming the clip, and never in an MP4/MOV file (its edit list ends it at Out). Sets
    // each clip's declared end; the problems found.
    std::vector<std::string> declaredEnds(const json& body, const ModeRun& mode, std::vector<CheckedClip>& clips) {
        if (mode.check != CutMode::Lossless) return {};
        auto reply = app->post("/api/export/check", body.dump());
        auto v = json::parse(reply.body, nullptr, false);
        if (reply.status != 200 || !v.is_object() || !v.value("ok", false))
            return {fmt::format("export check: {} {}", reply.status, reply.body)};
        auto ends = v.value("ends", json());
        if (!ends.is_array() || ends.size() != clips.size()) return {"export check: no \"ends\" per clip: " + reply.body};
        const std::string warnings = v.value("warnings", json::array()).dump();
        std::vector<std::string> bad;
        for (size_t i = 0; i < clips.size(); i++) {
            if (ends[i].is_null()) continue;
            clips[i].end = ends[i].get<double>();
            if (clips[i].end >= clips[i].out) bad.push_back(fmt::format("clip {} declared to end after Out", i + 1));
            if (warnings.find(fmt::format("clip {}:", i + 1)) == std::string::npos)
                bad.push_back(fmt::format("clip {} ends at {:.3f} without a warning: {}", i + 1, clips[i].end, warnings));
            if (mode.ext == "mp4" || mode.ext == "mov")
                bad.push_back(fmt::format("an {} copy declared to end early, at {:.3f}", mode.ext, clips[i].end));
        }
        return bad;
    }
};

TEST_P(Exact, EveryCutInEveryMode) {
    const CorpusSource& s = testing_support::corpusSource(GetParam().source);
    const auto& src = testing_support::markedSource(s.path);
    ASSERT_FALSE(src.frames.empty()) << s.path;
    int frames = static_cast<int>(src.frames.size());
    if (s.name == "truncated") frames = frames * 2 / 3;  // cuts stay inside the data

    std::vector<std::string> summary;
    for (auto& cut : cutsFor(s, frames)) {
        for (auto& mode : modesFor(s)) {
            if (mode.mode != GetParam().mode) continue;
            if (mode.check == CutMode::Gif && cut.clips.size() > 1) continue;
            json clips = json::array();
            std::vector<CheckedClip> checked;
            for (auto& k : cut.clips) {
                const CorpusSource& from = k.src.empty() ? s : testing_support::corpusSource(k.src);
                const auto& marks = testing_support::markedSource(from.path);
                double in = marks.frames.at(static_cast<size_t>(k.from)).t;
                double out = k.to == toEnd ? durationOf(from.path) : marks.frames.at(static_cast<size_t>(k.to)).t;
                clips.push_back({{"src", idOf(from.path)}, {"in", in}, {"out", out}});
                checked.push_back({&marks, in, out});
            }
            const std::string row = fmt::format("{} | {} | {}", s.name, cut.name, mode.mode);
            const std::string output =
                out.file(fmt::format("{}-{}.{}", mode.mode, std::hash<std::string>{}(cut.name) % 100000, mode.ext));
            json body = {{"clips", clips}, {"mode", mode.mode}, {"join", true}, {"output", output}, {"overwrite", true}};
            if (mode.mode == "encode")
                body.update({{"vcodec", "libx264"}, {"speed", "fast"}, {"acodec", "aac"}, {"abitrate", 128}});
            if (mode.mode == "gif") body.update({{"fps", "10"}, {"height", 0}});
            const auto started = std::chrono::steady_clock::now();
            std::vector<std::string> problems = declaredEnds(body, mode, checked);
            auto job = runExport(body);
            if (job.value("state", "") != "done") {
                problems.push_back("export ended " + job.value("state", "?") + ": " + job.value("error", job.dump()));
            } else {
                auto got = testing_support::readMarked(output);
                auto bad = testing_support::checkOutput(got, checked, mode.check, mode.check != CutMode::Gif);
                problems.insert(problems.end(), bad.begin(), bad.end());
                if (s.name.starts_with("tracks")) {
                    auto t = tracksProblem(output);
                    if (!t.empty()) problems.push_back(t);
                }
            }
            const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            summary.push_back(fmt::format("{:<48} {:<4} {:.1f} s", row, problems.empty() ? "ok" : "FAIL", took));
            if (!problems.empty()) ADD_FAILURE() << row << "\n  " << join(problems, "\n  ");
            std::error_code ec;
            fs::remove(output, ec);
        }
    }
    std::printf("%s\n", join(summary, "\n").c_str());
}

// Reads that decode the picture alone (no sound asked for, a GIF) of the MPEG-TS that starts at
// 1.46 s: there ffmpeg's own guess at a timestamp jump moved every frame 21 ms and the clip began
// a frame late.
class ExactVideoOnly : public testing_support::ExportSuite {
protected:
    static void SetUpTestSuite() {
        testing_support::corpus();
        startApp();
    }
};

TEST_F(ExactVideoOnly, MpegTsWithAStartTime) {
    const CorpusSource& s = testing_support::corpusSource("ts-offset");
    const auto& marks = testing_support::markedSource(s.path);
    ASSERT_GT(marks.frames.size(), 62u);
    const std::string id = testing_support::probeVia(*app, s.path).value("id", "");
    struct Row {
        std::string name;
        json extra;
        CutMode check;
        std::string ext;
    };
    const std::vector<Row> rows = {
        {"re-encode without sound", {{"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "fast"}, {"noAudio", true}},
         CutMode::Exact, "mp4"},
        {"gif", {{"mode", "gif"}, {"fps", "10"}, {"height", 0}}, CutMode::Gif, "gif"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        const double in = marks.frames.at(25).t, outT = marks.frames.at(62).t;
        const std::string output = out.file("video-only." + r.ext);
        json body = {{"clips", {{{"src", id}, {"in", in}, {"out", outT}}}}, {"join", true}, {"output", output},
                     {"overwrite", true}};
        body.update(r.extra);
        auto job = runExport(body);
        ASSERT_EQ(job.value("state", ""), "done") << job.dump();
        auto problems = testing_support::checkOutput(testing_support::readMarked(output), {{&marks, in, outT}}, r.check, false);
        EXPECT_TRUE(problems.empty()) << join(problems, "\n");
    }

    // A copy from the very start may end before Out (a TS cannot hide the frames a B-frame
    // before Out needs), but never shows a frame at or after it.
    const double outT = marks.frames.at(28).t;
    const std::string output = out.file("video-only-copy.ts");
    auto job = runExport({{"clips", {{{"src", id}, {"in", 0.0}, {"out", outT}}}}, {"mode", "copy"}, {"noAudio", true},
                          {"join", true}, {"output", output}, {"overwrite", true}});
    ASSERT_EQ(job.value("state", ""), "done") << job.dump();
    auto got = testing_support::readMarked(output);
    std::vector<int> shown;
    for (auto& f : got.frames) shown.push_back(f.n);
    ASSERT_FALSE(shown.empty());
    const int last = shown.back();
    EXPECT_LT(last, 28) << testing_support::framesText(shown);
    std::vector<int> want;
    for (int n = 0; n <= std::max(last, 0); n++) want.push_back(n);
    EXPECT_EQ(shown, want) << testing_support::framesText(shown);
}

std::vector<std::string> corpusNames() {
    // The names are fixed by the corpus' recipes; listing them here keeps test discovery from
    // having to make the files.
    return {"x264-closed", "x264-long", "x264-open",  "x265-8",     "x265-8-open", "x265-10",   "x265-10-open",
            "mkv-ffmpeg",  "mkv-mkvmerge", "mov",     "edit-list",  "ts-offset",   "late-audio", "vfr",
            "ntsc-23976",  "ntsc-2997",  "ntsc-5994", "odd-size",   "tracks-mkv",  "tracks-mp4", "truncated"};
}

// Rows the exporter does not yet hold: open-GOP H.264 copies (announced before export, and
// refused where joined after another clip, yet their decode reports the references cut away).
// Each comes off this list with its fix; the table runs every other row.
const std::set<std::pair<std::string, std::string>> kOpenFaults = {
    {"x264-open", "copy"},
};

std::vector<ExactParam> exactParams() {
    // Smart takes H.264 and HEVC in MP4, MOV and MKV: every source but the MPEG-TS one.
    std::vector<ExactParam> all;
    for (auto& n : corpusNames())
        for (const char* mode : {"copy", "encode", "smart", "gif"}) {
            if (std::string(mode) == "smart" && n == "ts-offset") continue;
            if (std::string(mode) == "gif" && n != "x264-closed" && n != "vfr") continue;
            // EXACT_ALL=1 lists the open rows too, for whoever works on them.
            if (!std::getenv("EXACT_ALL") && kOpenFaults.contains({n, mode})) continue;
            all.push_back({n, mode});
        }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Exact, ::testing::ValuesIn(exactParams()),
                         [](const ::testing::TestParamInfo<ExactParam>& i) {
                             std::string n = i.param.source + "_" + i.param.mode;
                             for (auto& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
