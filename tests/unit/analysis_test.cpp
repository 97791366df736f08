// Reading the analysis run's output, choosing scene changes from frame scores, and the
// route's thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "media/analysis.hpp"
#include "media/analysis_log.hpp"

namespace {

using K = AnalysisKind;

std::vector<AnalysisInterval> stretchesOf(const std::vector<std::string>& lines, K k, double start = 0,
                                          double duration = 20) {
    AnalysisLog log(start, duration);
    for (const auto& l : lines) log.stderrLine(l);
    return log.stretches(k);
}

TEST(AnalysisLog, DetectorLinesAsFfmpegWritesThem) {
    // Lines as ffmpeg 5.1 writes them for a file starting at 10 s, other filters' and
    // ffmpeg's own lines among them.
    const std::vector<std::string> lines = {
        "Input #0, matroska,webm, from 'v.mkv':",
        "[silencedetect @ 0x55c368330000] silence_start: 11.0002",
        "[silencedetect @ 0x55c368330000] silence_end: 11.7502 | silence_duration: 0.750021",
        "[scdet @ 0x55c368331e40] lavfi.scd.score: 36.881, lavfi.scd.time: 12",
        "[blackdetect @ 0x55c36832f340] black_start:12 black_end:13 black_duration:1",
        "[freezedetect @ 0x55c3683312c0] lavfi.freezedetect.freeze_start: 12",
        "[freezedetect @ 0x55c3683312c0] lavfi.freezedetect.freeze_duration: 1",
        "[freezedetect @ 0x55c3683312c0] lavfi.freezedetect.freeze_end: 13",
        "[freezedetect @ 0x55c3683312c0] lavfi.freezedetect.freeze_start: 14.96\r",
        "[freezedetect @ 0x55c3683312c0] lavfi.freezedetect.freeze_end: 16.52",
        "[Parsed_null_0 @ 0x1] silence_start: 3",
        "silence_start: 4",
        "[silencedetect @ 0x55c368330000] silence_start: 18.0003",
        "[blackdetect @ 0x55c36832f340] black_start:19.56 black_end:20.04 black_duration:0.48",
    };
    using V = std::vector<AnalysisInterval>;
    EXPECT_EQ(stretchesOf(lines, K::Silence, 10, 9),
              (V{{1.0002, 1.7502, 0.75}, {8.0003, 9, 0.9997}}))
        << "a silence still open at the end runs to the end";
    EXPECT_EQ(stretchesOf(lines, K::Black, 10, 10.08), (V{{2, 3, 1}, {9.56, 10.04, 0.48}}));
    EXPECT_EQ(stretchesOf(lines, K::Freeze, 10, 10.08), (V{{2, 3, 1}, {4.96, 6.52, 1.56}}));
    EXPECT_TRUE(stretchesOf(lines, K::Scene, 10, 10.08).empty()) << "scene changes come from the frame scores";
}

TEST(AnalysisLog, OddLinesKeepTheStretchesSound) {
    using V = std::vector<AnalysisInterval>;
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        double start, duration;
        V want;
    };
    const std::vector<Case> cases = {
        {"an end without a start is dropped",
         {"[silencedetect @ 0x1] silence_end: 2 | silence_duration: 1"}, 0, 20, {}},
        {"a second start keeps the first",
         {"[silencedetect @ 0x1] silence_start: 1", "[silencedetect @ 0x1] silence_start: 1.5",
          "[silencedetect @ 0x1] silence_end: 3 | silence_duration: 1.5"},
         0, 20, {{1, 3, 2}}},
        {"times before the start are clamped to it",
         {"[silencedetect @ 0x1] silence_start: 4.99", "[silencedetect @ 0x1] silence_end: 6 | silence_duration: 1"},
         5, 20, {{0, 1, 1}}},
        {"an end past the end is the end",
         {"[silencedetect @ 0x1] silence_start: 19", "[silencedetect @ 0x1] silence_end: 25 | silence_duration: 6"},
         0, 20, {{19, 20, 1}}},
        {"a time ffmpeg could not tell is no time",
         {"[silencedetect @ 0x1] silence_start: NOPTS", "[silencedetect @ 0x1] silence_start: 2",
          "[silencedetect @ 0x1] silence_end: nan | silence_duration: 1",
          "[silencedetect @ 0x1] silence_end: 2.5 | silence_duration: 0.5"},
         0, 20, {{2, 2.5, 0.5}}},
        {"a truncated line", {"[silencedetect @ 0x1] silence_start:"}, 0, 20, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(stretchesOf(c.lines, K::Silence, c.start, c.duration), c.want) << c.what;
    // A freeze lasting to the end gets no end line from ffmpeg.
    EXPECT_EQ(stretchesOf({"[freezedetect @ 0x2] lavfi.freezedetect.freeze_start: 7"}, K::Freeze, 0, 9.5),
              (V{{7, 9.5, 2.5}}));
    // blackdetect writes the whole stretch at once; a line lacking its end is none.
    EXPECT_TRUE(stretchesOf({"[blackdetect @ 0x3] black_start:4"}, K::Black).empty());
}

TEST(AnalysisLog, FrameScoresAndProgressFromStandardOutput) {
    AnalysisLog log(10, 4);
    for (const char* l : {"frame:0    pts:10000   pts_time:10", "lavfi.scd.score=0.000",
                          "frame:1    pts:10040   pts_time:10.04", "lavfi.scd.score=0.923",
                          "frame=2", "out_time_us=280333", "progress=continue",
                          "frame:2    pts:NOPTS   pts_time:NOPTS", "lavfi.scd.score=55.000",
                          "lavfi.scd.score=66.000",  // no frame line before it
                          "frame:3    pts:12000   pts_time:12", "lavfi.scd.score=38.342"})
        log.stdoutLine(l);
    EXPECT_EQ(log.sceneScores(), (std::vector<SceneScore>{{0, 0}, {0.04, 0.923f}, {2, 38.342f}}));
    EXPECT_DOUBLE_EQ(log.progress(), 0.5);
    log.stdoutLine("out_time_us=3000000");
    EXPECT_DOUBLE_EQ(log.progress(), 0.75);
    log.stdoutLine("out_time_us=9000000");
    EXPECT_DOUBLE_EQ(log.progress(), 1);
    log.stdoutLine("out_time_us=N/A");
    EXPECT_DOUBLE_EQ(log.progress(), 1);
}

std::vector<SceneScore> steady(double from, double to, float score) {
    std::vector<SceneScore> v;
    for (int i = 0; from + i * 0.04 < to - 1e-9; i++) v.push_back({from + i * 0.04, score});
    return v;
}

std::vector<double> cutTimes(const std::vector<AnalysisInterval>& v) {
    std::vector<double> t;
    for (const auto& i : v) {
        EXPECT_EQ(i.start, i.end);
        t.push_back(i.start);
    }
    return t;
}

TEST(SceneChanges, ThresholdAndRollingAverage) {
    // Calm picture with one cut at 1 s, then busy motion scoring 20 all along from 2 s with
    // one cut of 45 at 3 s.
    auto s = steady(0, 2, 0.5f);
    s[25].score = 40;
    auto busy = steady(2, 4, 20);
    busy[25].score = 45;
    s.insert(s.end(), busy.begin(), busy.end());

    EXPECT_EQ(cutTimes(sceneChanges(s, 10, 0)).size(), 51u) << "a plain threshold takes the motion for cuts";
    EXPECT_EQ(cutTimes(sceneChanges(s, 10, 2)), (std::vector<double>{1, 3}));
    EXPECT_EQ(cutTimes(sceneChanges(s, 41, 0)), (std::vector<double>{3}));
    EXPECT_EQ(cutTimes(sceneChanges(s, 10, 3)), (std::vector<double>{1})) << "45 is not three times 20";
    EXPECT_EQ(sceneChanges(s, 10, 2)[0].score, 40);
    EXPECT_TRUE(sceneChanges({}, 10, 3).empty());
    EXPECT_EQ(cutTimes(sceneChanges({{5, 30}}, 10, 3)), (std::vector<double>{5})) << "no neighbours to compare with";
}

TEST(SceneChanges, ScoresSurviveTheCacheText) {
    std::vector<SceneScore> s = {{0, 0}, {0.04, 0.923f}, {7200.5, 100}};
    std::vector<SceneScore> back;
    ASSERT_TRUE(parseSceneScores(sceneScoresText(s), back));
    EXPECT_EQ(back, s);
    ASSERT_TRUE(parseSceneScores("", back));
    EXPECT_TRUE(back.empty());
    for (const char* damaged : {"0.04 0.9", "0.04\n", "x 1\n", "0.04 1\n2"})
        EXPECT_FALSE(parseSceneScores(damaged, back)) << damaged;
}

using Query = std::multimap<std::string, std::string>;

TEST(AnalysisQuery, KindsAndThresholds) {
    auto all = parseAnalysisQuery({});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->kinds, (std::vector<K>{K::Silence, K::Black, K::Freeze, K::Scene}));
    EXPECT_EQ(all->params.silenceDb, -35);
    EXPECT_EQ(all->params.silenceMin, 0.5);
    EXPECT_EQ(all->params.blackRatio, 0.98);
    EXPECT_EQ(all->params.blackPixel, 0.1);
    EXPECT_EQ(all->params.freezeDb, -60);
    EXPECT_EQ(all->params.freezeMin, 1);

    auto some = parseAnalysisQuery(Query{{"kinds", "scene, silence,,scene"}, {"silenceDb", "-50"},
                                         {"sceneRatio", "3"}, {"blackMin", "-0"}});
    ASSERT_TRUE(some) << some.error().message();
    EXPECT_EQ(some->kinds, (std::vector<K>{K::Silence, K::Scene})) << "in one order, each once";
    EXPECT_EQ(some->params.silenceDb, -50);
    EXPECT_EQ(some->params.sceneRatio, 3);
    EXPECT_FALSE(std::signbit(some->params.blackMin));

    struct Bad {
        Query q;
        const char* error;
    };
    for (const Bad& b : std::vector<Bad>{
             {{{"kinds", "silence,motion"}}, "unknown kind \"motion\" (kinds are silence, black, freeze and scene)"},
             {{{"kinds", ""}}, "kinds names none of silence, black, freeze and scene"},
             {{{"silencedb", "-35"}}, "unknown parameter \"silencedb\""},
             {{{"silenceDb", "loud"}}, "silenceDb must be a number, not \"loud\""},
             {{{"silenceDb", "3"}}, "silenceDb must be from -120 to 0 (dBFS)"},
             {{{"silenceDb", "inf"}}, "silenceDb must be a number, not \"inf\""},
             {{{"silenceMin", "0"}}, "silenceMin must be from 0.01 to 86400 (seconds)"},
             {{{"blackRatio", "0"}}, "blackRatio must be above 0 and at most 1 (as a share of the picture)"},
             {{{"blackPixel", "1.5"}}, "blackPixel must be from 0 to 1 (as a share of full brightness)"},
             {{{"freezeDb", "-200"}}, "freezeDb must be from -120 to 0 (dB)"},
             {{{"sceneScore", "101"}}, "sceneScore must be from 0 to 100 (on the 0 to 100 content score)"},
             {{{"sceneRatio", "-1"}}, "sceneRatio must be from 0 to 1000 (times the rolling average, 0 for none)"},
         }) {
        auto r = parseAnalysisQuery(b.q);
        ASSERT_FALSE(r) << b.error;
        EXPECT_EQ(r.error().message(), b.error);
    }
}

TEST(AnalysisArgs, OneDecodeOfEachStreamForEveryKind) {
    Media m;
    m.Path = "in.mp4";
    Stream v;
    v.Index = 0;
    m.Video = v;
    Stream a;
    a.Index = 1;
    m.Audio = {a};
    struct Case {
        std::vector<K> kinds;
        std::vector<std::string> filters;  // present, in this order
        std::vector<std::string> absent;
    };
    for (const Case& c : std::vector<Case>{
             {{K::Silence, K::Black, K::Freeze, K::Scene},
              {"[0:0]scale", "blackdetect=d=0.1:pic_th=0.98:pix_th=0.1", "freezedetect=n=-60dB:d=1", "scdet", "[v];",
               "[0:1]silencedetect=n=-35dB:d=0.5[a]"},
              {}},
             {{K::Silence}, {"[0:1]silencedetect"}, {"scale", "[v]"}},
             {{K::Freeze}, {"freezedetect"}, {"blackdetect", "scdet", "silencedetect"}},
         }) {
        auto args = analysisArgs(m, c.kinds, AnalysisParams{});
        EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1);
        auto g = std::find(args.begin(), args.end(), "-filter_complex");
        ASSERT_NE(g, args.end());
        const std::string& graph = *(g + 1);
        size_t at = 0;
        for (const auto& f : c.filters) {
            auto found = graph.find(f, at);
            EXPECT_NE(found, std::string::npos) << f << " in " << graph;
            if (found != std::string::npos) at = found;
        }
        for (const auto& f : c.absent) EXPECT_EQ(graph.find(f), std::string::npos) << f << " in " << graph;
    }
}

}  // namespace
