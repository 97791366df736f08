// Every export mode measured frame by frame on the corpus: one table of cuts per source, run
// through each mode that takes the source, and one checker (support/exact_check) that compares
// the output with ffmpeg's decode of the source. A failing row names source, cut and mode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/corpus.hpp"
#include "support/exact_check.hpp"
#include "support/export_suite.hpp"
#include "support/fixtures.hpp"
#include "support/frame_marks.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

namespace {

using testing_support::CheckedClip;
using testing_support::CorpusSource;
using testing_support::CutMode;
using testing_support::runFFmpegFixture;
using testing_support::TempDir;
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
// GOP, at the very start and end, under a second, and joins. Each cut adds a case the others
// lack: In on a keyframe, one after it, one before the next (then mid-GOP too), at the very
// start; Out one or three frames past a keyframe, one before the next, mid-GOP, inside the GOP
// of In (no keyframe between), at the very end; a join.
std::vector<Cut> cutsFor(const CorpusSource& s, int frames) {
    const int g = s.gop;
    std::vector<Cut> all = {
        {"on a keyframe", {{"", g, 2 * g + g / 2}}},
        {"one after a keyframe", {{"", g + 1, 2 * g + 1}}},
        {"one before a keyframe", {{"", 2 * g - 1, 3 * g - 1}}},
        {"mid-GOP, under a second", {{"", g / 2, g / 2 + g / 3}}},
        {"from the start", {{"", 0, g + 3}}},
        {"to the end", {{"", frames - g - 7, toEnd}}},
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
// `probe`: ffprobe's JSON of the output (its streams' types, tags and dispositions, the file's tags).
std::string tracksProblem(const std::string& probe) {
    auto j = json::parse(probe, nullptr, false);
    if (!j.is_object()) return "tracks: no probe of the output";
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

    // A source is probed once per row: the program would read it again for every cut.
    const json& probed(const std::string& path) {
        auto& p = probes[path];
        if (p.is_null()) p = testing_support::probeVia(*app, path);
        return p;
    }
    std::string idOf(const std::string& path) { return probed(path).value("id", ""); }
    double durationOf(const std::string& path) { return probed(path).value("duration", 0.0); }

    std::map<std::string, json> probes;

    // What the export check says of a lossless copy before it runs, held to what the table
    // expects of it; the problems found.
    //
    // A copy may end before Out only where the check said so, with a warning naming the clip,
    // and never in an MP4/MOV file (its edit list ends it at Out). Sets each clip's declared end.
    //
    // A copy starting on an open GOP's recovery point (`recovery[i]`) is announced, naming the
    // clip; after another clip of a join it is refused, and the export with it (`refused`).
    std::vector<std::string> checkBeforeCopy(const json& body, const ModeRun& mode, std::vector<CheckedClip>& clips,
                                             const std::vector<bool>& recovery, bool& refused) {
        refused = false;
        if (mode.check != CutMode::Lossless) return {};
        auto reply = app->post("/api/export/check", body.dump());
        auto v = json::parse(reply.body, nullptr, false);
        if (reply.status != 200 || !v.is_object()) return {fmt::format("export check: {} {}", reply.status, reply.body)};
        std::optional<size_t> refusedClip;
        for (size_t i = 1; i < clips.size() && !refusedClip; i++)
            if (recovery[i] && body.value("join", false)) refusedClip = i;
        if (refusedClip) {
            refused = true;
            const auto problems = v.value("problems", json::array());
            const std::string problem = problems.size() == 1 ? problems[0].get<std::string>() : "";
            std::vector<std::string> bad;
            if (v.value("ok", true) || problem.find(fmt::format("clip {} ", *refusedClip + 1)) == std::string::npos ||
                problem.find("open GOP") == std::string::npos)
                bad.push_back(fmt::format("export check: clip {} not refused: {}", *refusedClip + 1, reply.body));
            auto started = app->post("/api/export", body.dump());
            if (started.status != 400 || json::parse(started.body, nullptr, false).value("error", "") != problem)
                bad.push_back(fmt::format("export not refused as its check was: {} {}", started.status, started.body));
            return bad;
        }
        if (!v.value("ok", false)) return {fmt::format("export check: {} {}", reply.status, reply.body)};
        auto ends = v.value("ends", json());
        if (!ends.is_array() || ends.size() != clips.size()) return {"export check: no \"ends\" per clip: " + reply.body};
        const auto warnings = v.value("warnings", json::array());
        const std::string all = warnings.dump();
        std::vector<std::string> bad;
        for (size_t i = 0; i < clips.size(); i++) {
            const std::string named = fmt::format("clip {} starts on the keyframe", i + 1);
            const bool announced = std::any_of(warnings.begin(), warnings.end(), [&](const json& w) {
                const std::string text = w.get<std::string>();
                return text.starts_with(named) && text.find("open GOP") != std::string::npos;
            });
            if (announced != recovery[i])
                bad.push_back(fmt::format("clip {}: {} notice of an open GOP's recovery point: {}", i + 1,
                                          recovery[i] ? "no" : "a needless", all));
            if (ends[i].is_null()) continue;
            clips[i].end = ends[i].get<double>();
            if (clips[i].end >= clips[i].out) bad.push_back(fmt::format("clip {} declared to end after Out", i + 1));
            if (all.find(fmt::format("clip {}:", i + 1)) == std::string::npos)
                bad.push_back(fmt::format("clip {} ends at {:.3f} without a warning: {}", i + 1, clips[i].end, all));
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
            std::vector<bool> recovery;  // the clip's copy starts on a recovery point
            for (auto& k : cut.clips) {
                const CorpusSource& from = k.src.empty() ? s : testing_support::corpusSource(k.src);
                const auto& marks = testing_support::markedSource(from.path);
                double in = marks.frames.at(static_cast<size_t>(k.from)).t;
                double out = k.to == toEnd ? durationOf(from.path) : marks.frames.at(static_cast<size_t>(k.to)).t;
                clips.push_back({{"src", idOf(from.path)}, {"in", in}, {"out", out}});
                checked.push_back({&marks, in, out});
                const auto frames = testing_support::expectedFrames(checked.back(), CutMode::Lossless);
                recovery.push_back(from.recoveryPoints && !frames.empty() && frames.front() != marks.frames.front().n);
            }
            const std::string row = fmt::format("{} | {} | {}", s.name, cut.name, mode.mode);
            const std::string output =
                out.file(fmt::format("{}-{}.{}", mode.mode, std::hash<std::string>{}(cut.name) % 100000, mode.ext));
            json body = {{"clips", clips}, {"mode", mode.mode}, {"join", true}, {"output", output}, {"overwrite", true}};
            if (mode.mode == "encode")
                body.update({{"vcodec", "libx264"}, {"speed", "fast"}, {"acodec", "aac"}, {"abitrate", 128}});
            if (mode.mode == "gif") body.update({{"fps", "10"}, {"height", 0}});
            const auto started = std::chrono::steady_clock::now();
            bool refused = false;
            std::vector<std::string> problems = checkBeforeCopy(body, mode, checked, recovery, refused);
            const bool announced = mode.check == CutMode::Lossless && std::find(recovery.begin(), recovery.end(), true) != recovery.end();
            auto job = refused ? json{{"state", "refused"}} : runExport(body);
            if (refused) {
                // Nothing to read: the check and the export said no alike.
            } else if (job.value("state", "") != "done") {
                problems.push_back("export ended " + job.value("state", "?") + ": " + job.value("error", job.dump()));
            } else {
                // The tagged sources' outputs are probed for their tracks too: that probe goes
                // with the read. The others need only the decode.
                const bool tagged = s.name.starts_with("tracks");
                testing_support::MarkedRaw raw;
                auto got = tagged ? testing_support::readMarked(output, &raw)
                                  : testing_support::readShownMarks(output, mode.check != CutMode::Gif);
                // What the notice warned of: the pictures after a recovery point name references
                // from before the cut. Nothing else may go wrong.
                if (announced)
                    std::erase_if(got.errors, [](const std::string& e) {
                        return e.find("mmco: unref short failure") != std::string::npos;
                    });
                auto bad = testing_support::checkOutput(got, checked, mode.check, mode.check != CutMode::Gif);
                problems.insert(problems.end(), bad.begin(), bad.end());
                if (tagged) {
                    auto t = tracksProblem(raw.probe);
                    if (!t.empty()) problems.push_back(t);
                }
            }
            const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const char* verdict = !problems.empty() ? "FAIL" : refused ? "ok (refused)" : announced ? "ok (noticed)" : "ok";
            summary.push_back(fmt::format("{:<48} {:<12} {:.1f} s", row, verdict, took));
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

// The rows read each source from a file the first of them left: it must be the read a fresh
// decode gives, to the last bit of every time, and a source that changes is read again.
TEST(ExactSourceCache, SameAsAFreshReadAndFollowsTheFile) {
    TempDir dir;
    auto make = [&](const std::string& path, int offset, int frames) {
        runFFmpegFixture({"-f", "lavfi", "-i",
                          fmt::format("color=c=gray:s=64x32:r=25:d={},{}", frames / 25.0,
                                      testing_support::frameMarkFilter(64, offset)),
                          "-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t,0.5),0.06)':s=48000:d=1",
                          "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-shortest", path});
    };
    const std::string src = dir.file("marked.mp4");
    make(src, 0, 25);
    const auto fresh = testing_support::readMarked(src);
    ASSERT_EQ(fresh.frames.size(), 25u);
    ASSERT_FALSE(fresh.beeps.empty());
    auto same = [&](const testing_support::MarkedMedia& m) {
        std::vector<std::pair<double, int>> a, b;
        for (auto& f : fresh.frames) a.push_back({f.t, f.n});
        for (auto& f : m.frames) b.push_back({f.t, f.n});
        EXPECT_EQ(a, b);
        EXPECT_EQ(m.keyframes, fresh.keyframes);
        EXPECT_EQ(m.beeps, fresh.beeps);
        EXPECT_EQ(m.audio, fresh.audio);
        EXPECT_EQ(m.audioFrame, fresh.audioFrame);
        EXPECT_EQ(m.duration, fresh.duration);
        EXPECT_EQ(m.errors, fresh.errors);
    };
    {
        SCOPED_TRACE("written");
        same(testing_support::readMarkedSource(src));
    }
    std::vector<std::string> kept;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(".marks-")) kept.push_back(e.path().string());
    ASSERT_EQ(kept.size(), 1u);
    {
        SCOPED_TRACE("read back");
        same(testing_support::readMarkedSource(src));
    }

    make(src, 100, 15);
    auto again = testing_support::readMarkedSource(src);
    ASSERT_EQ(again.frames.size(), 15u);
    EXPECT_EQ(again.frames.front().n, 100);
}

// The outputs are read in one ffmpeg run, the sources with ffprobe first: both must see the same
// frames at the same times and the same beeps, wherever the file starts and its sound begins.
TEST(ExactOutputRead, OneRunReadsWhatTheProbedReadReads) {
    TempDir dir;
    const std::string picture =
        fmt::format("color=c=gray:s=64x32:r=25:d=1.2,{}", testing_support::frameMarkFilter(64));
    const std::string beeps = "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t,0.5),0.06)':s=44100:d=1.2";
    const std::vector<std::string> sound = {"-f", "lavfi", "-i", beeps};
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-bf", "2"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string name, file;
        std::vector<std::string> args;  // after the picture's input, before the output
        bool audio;                     // the file has a sound track
    };
    const std::vector<Case> cases = {
        {"mp4 with sound", "a.mp4", with(sound, with(x264, {"-c:a", "aac"})), true},
        {"mpeg-ts starting at 1.46 s", "b.ts",
         with(sound, with(x264, {"-c:a", "aac", "-muxdelay", "0", "-muxpreload", "0", "-output_ts_offset", "1.46"})),
         true},
        {"sound from 0.3 s, opus in mkv", "c.mkv", with({"-itsoffset", "0.3"}, with(sound, with(x264, {"-c:a", "libopus"}))),
         true},
        {"no sound", "d.mkv", x264, false},
        {"gif", "e.gif", {}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.file);
        runFFmpegFixture(with(with({"-f", "lavfi", "-i", picture}, c.args), {path}));
        const auto probed = testing_support::readMarked(path);
        const auto shown = testing_support::readShownMarks(path, c.file != "e.gif");
        ASSERT_FALSE(probed.frames.empty());
        ASSERT_EQ(shown.frames.size(), probed.frames.size());
        for (size_t i = 0; i < probed.frames.size(); i++) {
            EXPECT_EQ(shown.frames[i].n, probed.frames[i].n) << i;
            // ffmpeg prints a time to six digits: the shifted time rounds at another digit.
            EXPECT_NEAR(shown.frames[i].t, probed.frames[i].t, 1e-5) << i;
        }
        EXPECT_EQ(shown.audio, probed.audio);
        EXPECT_EQ(shown.audioFrame, probed.audioFrame);
        EXPECT_EQ(shown.beeps, probed.beeps);
        EXPECT_EQ(shown.errors, probed.errors);
        EXPECT_EQ(probed.audio, c.audio);
        EXPECT_EQ(probed.beeps.empty(), !c.audio);
    }
}

std::vector<std::string> corpusNames() {
    // The names are fixed by the corpus' recipes; listing them here keeps test discovery from
    // having to make the files.
    return {"x264-closed", "x264-long", "x264-open",  "x265-8",     "x265-8-open", "x265-10",   "x265-10-open",
            "mkv-ffmpeg",  "mkv-mkvmerge", "mov",     "edit-list",  "ts-offset",   "late-audio", "vfr",
            "ntsc-23976",  "ntsc-2997",  "ntsc-5994", "odd-size",   "tracks-mkv",  "tracks-mp4", "truncated"};
}

// Rows the exporter does not yet hold. Each comes off this list with its fix; the table runs
// every other row.
const std::set<std::pair<std::string, std::string>> kOpenFaults = {};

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
