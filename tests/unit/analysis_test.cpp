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

// Feeds the lines to a fresh log and returns its stretches of one kind. `start` is the file's
// first timestamp on ffmpeg's clock; the tests expect times counted from it.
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
    // With a duration of 9 the unfinished silence at 18.0003 would lie inside the file, so this
    // also shows that an open start line is ignored.
    EXPECT_TRUE(stretchesOf(lines, K::Silence, 10, 9).empty()) << "silence is found in the samples";
    // Counted from the start at 10 s, 12 to 13 becomes 2 to 3 and 19.56 to 20.04 becomes 9.56 to
    // 10.04, just inside the duration of 10.08, so nothing is clamped.
    EXPECT_EQ(stretchesOf(lines, K::Black, 10, 10.08), (V{{2, 3, 1}, {9.56, 10.04, 0.48}}));
    // The second freeze starts on a line ending in a carriage return and has no duration line, so
    // its length must come from its ends: 16.52 - 14.96 = 1.56.
    EXPECT_EQ(stretchesOf(lines, K::Freeze, 10, 10.08), (V{{2, 3, 1}, {4.96, 6.52, 1.56}}));
    EXPECT_TRUE(stretchesOf(lines, K::Scene, 10, 10.08).empty()) << "scene changes come from the frame scores";
}

TEST(AnalysisLog, OddLinesKeepTheStretchesSound) {
    using V = std::vector<AnalysisInterval>;
    // `start` and `duration` set up the log; the times in `want` count from `start`.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        double start, duration;
        V want;
    };
    // Lengths must follow the clamped ends, not ffmpeg's own figures. With a start of 5, 4.99
    // would be -0.01 and becomes 0, so an end at 6 gives a length of 1; 19 to 25 in a 20 s file is
    // 1 s long, not 6. Unreadable times neither open nor close a stretch: after NOPTS the start at
    // 2 still counts, and after nan the end at 2.5 does.
    const std::vector<Case> cases = {
        {"an end without a start is dropped",
         {"[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: 2"}, 0, 20, {}},
        {"a second start keeps the first",
         {"[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 1", "[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 1.5",
          "[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: 3"},
         0, 20, {{1, 3, 2}}},
        {"times before the start are clamped to it",
         {"[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 4.99", "[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: 6"},
         5, 20, {{0, 1, 1}}},
        {"an end past the end is the end",
         {"[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 19", "[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: 25"},
         0, 20, {{19, 20, 1}}},
        {"a time ffmpeg could not tell is no time",
         {"[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: NOPTS", "[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 2",
          "[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: nan",
          "[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: 2.5"},
         0, 20, {{2, 2.5, 0.5}}},
        {"a truncated line", {"[freezedetect @ 0x1] lavfi.freezedetect.freeze_start:"}, 0, 20, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(stretchesOf(c.lines, K::Freeze, c.start, c.duration), c.want) << c.what;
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
    // A score takes its time from the frame line before it, less the start of 10: 10.04 becomes
    // 0.04. The score 55 is dropped because its frame has no time, and 66 because its frame line
    // was already used up. The progress lines in between must not disturb the pairing.
    EXPECT_EQ(log.sceneScores(), (std::vector<SceneScore>{{0, 0}, {0.04, 0.923f}, {2, 38.342f}}));
    // The frame at 12 s is 2 s into a 4 s file, which gives 0.5; the earlier out_time_us alone
    // would give only about 0.07.
    EXPECT_DOUBLE_EQ(log.progress(), 0.5);
    log.stdoutLine("out_time_us=3000000");
    // Unlike frame times, out_time_us already counts from zero: 3 s of 4 is 0.75, with no start
    // taken off.
    EXPECT_DOUBLE_EQ(log.progress(), 0.75);
    log.stdoutLine("out_time_us=9000000");
    // 9 s of 4 would be 2.25, so progress has to be capped at 1.
    EXPECT_DOUBLE_EQ(log.progress(), 1);
    log.stdoutLine("out_time_us=N/A");
    // A value that is not a number leaves the progress where it was.
    EXPECT_DOUBLE_EQ(log.progress(), 1);
}

// Quiet and loud runs of samples at 1000 Hz: {value, count}.
std::vector<int16_t> runsOf(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int16_t> v;
    for (auto [value, count] : runs) v.insert(v.end(), static_cast<size_t>(count), static_cast<int16_t>(value));
    return v;
}

TEST(SilenceFinder, QuietRunsLongEnough) {
    // -35 dBFS is 582.7 of 32768: 582 is quiet, 583 is not, whichever its sign.
    using V = std::vector<AnalysisInterval>;
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
        V want;
    };
    // In the first case the quiet starts at sample 1000 and lasts 600, ten loud samples follow,
    // and then 499 samples of -582 and 500 of 0 count as one run of 999, from 1610 to 2609. At
    // 1000 Hz the least silence of 0.5 s is 500 samples, so 499 are too few and 500 are enough.
    // The value -32768 has no positive counterpart in 16 bits, so a magnitude kept in that width
    // would overflow and could pass for quiet.
    const std::vector<Case> cases = {
        {"edges at the first quiet and first loud sample",
         runsOf({{9000, 1000}, {582, 600}, {-583, 10}, {-582, 499}, {0, 500}, {583, 1}}),
         {{1, 1.6, 0.6}, {1.61, 2.609, 0.999}}},
        {"shorter than the least is no silence", runsOf({{9000, 10}, {0, 499}, {9000, 10}}), {}},
        {"exactly the least", runsOf({{9000, 10}, {0, 500}, {9000, 10}}), {{0.01, 0.51, 0.5}}},
        {"from the start, and open at the end", runsOf({{0, 700}, {-9000, 5}, {3, 800}}),
         {{0, 0.7, 0.7}, {0.705, 1.505, 0.8}}},
        {"loud all along", runsOf({{-32768, 3000}}), {}},
        {"nothing at all", {}, {}},
    };
    for (const auto& c : cases) {
        // Fed whole, and in blocks that cut the runs anywhere.
        for (size_t block : {c.samples.size() + 1, size_t{7}}) {
            SilenceFinder f(1000, -35, 0.5);
            // The empty case never enters this loop, so there finish() is asked of a finder that
            // was fed nothing.
            for (size_t i = 0; i < c.samples.size(); i += block)
                f.feed(c.samples.data() + i, std::min(block, c.samples.size() - i));
            EXPECT_EQ(f.finish(), c.want) << c.what << ", blocks of " << block;
        }
    }
    // Finishing is a look, not an end: more samples may follow.
    SilenceFinder f(1000, -35, 0.5);
    auto quiet = runsOf({{0, 600}});
    f.feed(quiet.data(), quiet.size());
    EXPECT_EQ(f.finish(), (V{{0, 0.6, 0.6}}));
    f.feed(quiet.data(), quiet.size());
    // The second 600 samples extend the run that was still open: one silence of 1200 samples, not
    // two of 600.
    EXPECT_EQ(f.finish(), (V{{0, 1.2, 1.2}}));
}

// Sample by sample, as silence is defined: every quiet run of at least `minRun` samples.
std::vector<std::pair<long long, long long>> quietRunsOneByOne(const std::vector<int16_t>& v, int limit, long long minRun) {
    std::vector<std::pair<long long, long long>> out;
    long long start = -1;
    // Goes one index past the end. That extra position counts as loud, so a run still open there
    // is closed and recorded by the same code as the others.
    for (long long i = 0; i <= static_cast<long long>(v.size()); i++) {
        // The index is checked first, so the extra position never reads the vector. `limit` is the
        // first loud magnitude: with 583, a sample of 582 is quiet.
        const bool quiet = i < static_cast<long long>(v.size()) && std::abs(static_cast<int>(v[static_cast<size_t>(i)])) < limit;
        if (quiet && start < 0) start = i;
        if (!quiet && start >= 0) {
            // `i` is the first sample after the run, so i - start is its length and the pair is
            // half open.
            if (i - start >= minRun) out.emplace_back(start, i);
            start = -1;
        }
    }
    return out;
}

// Speech-like sound (a tone, quiet at every zero crossing, broken by pauses of every length
// around the least silence, sometimes with a lone click inside) found exactly as a sample by
// sample walk finds it, at rates whose least silence is above and below the finder's block,
// fed in chunks that split blocks anywhere.
TEST(SilenceFinder, BlocksFindWhatSampleBySampleFinds) {
    // With 0.05 s as the least silence, these rates need 2400, 400 and 5 samples.
    for (int rate : {48000, 8000, 100}) {
        const double minSeconds = 0.05;
        const long long minRun = std::llround(minSeconds * rate);
        std::vector<int16_t> v;
        unsigned seed = 7;
        // A small generator with a fixed seed, so each run of the test sees the same samples.
        // Unsigned overflow wraps by definition, and the shift drops the low bits, which repeat
        // soonest in this kind of generator. Results are 0 to 999.
        auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
        for (int part = 0; part < 120; part++) {
            const long long toneLen = 1 + next() % (3 * minRun + 5);
            for (long long i = 0; i < toneLen; i++)
                v.push_back(static_cast<int16_t>(20000 * std::sin(2 * M_PI * 440 * static_cast<double>(v.size()) / rate)));
            // From three samples too short to three too long, so lengths fall on both sides of the
            // limit and on it. Each fifth pause gets 200 more. For a least run of 400 that is 397
            // to 403, or 597 to 603.
            const long long pause = minRun - 3 + next() % 7 + (part % 5 == 0 ? 200 : 0);
            // Values from -150 to 149, well under the limit of 583 but not plain zeros.
            for (long long i = 0; i < pause; i++) v.push_back(static_cast<int16_t>(next() % 300) - 150);
            // One loud sample near the middle splits the pause, which a finder that skips through
            // blocks must not miss.
            if (part % 7 == 0) v[v.size() - pause / 2] = -32768;
        }
        SilenceFinder whole(rate, -35, minSeconds);
        whole.feed(v.data(), v.size());
        std::vector<AnalysisInterval> want;
        for (auto [a, b] : quietRunsOneByOne(v, 583, minRun)) {
            // Times are rounded to the microsecond, and the length is taken from the rounded ends
            // and rounded again, because the lists are compared with ==. At 48000 Hz sample 100 is
            // 0.002083 s.
            const double s = std::round(static_cast<double>(a) / rate * 1e6) / 1e6, e = std::round(static_cast<double>(b) / rate * 1e6) / 1e6;
            want.push_back({s, e, std::round((e - s) * 1e6) / 1e6});
        }
        // Without enough silences in the data, a finder that finds nothing could pass the
        // comparison below.
        ASSERT_GT(want.size(), 20u) << rate;
        EXPECT_EQ(whole.finish(), want) << rate;
        SilenceFinder chunked(rate, -35, minSeconds);
        // Chunk sizes run 1, 4, 13, 40, 121, 364, 96 and so on, never above 997. `i` moves on by
        // the chunk just fed before `n` changes, so no sample is skipped or fed twice.
        for (size_t i = 0, n = 1; i < v.size(); i += n, n = n * 3 % 997 + 1)
            chunked.feed(v.data() + i, std::min(n, v.size() - i));
        EXPECT_EQ(chunked.finish(), want) << rate << ", in chunks";
    }
}

// Equal scores for frames 0.04 s apart, `to` excluded: 0 to 2 gives 50 of them. Each time is
// computed from the index, so errors do not add up, and the 1e-9 keeps rounding from letting in a
// frame at `to` itself.
std::vector<SceneScore> steady(double from, double to, float score) {
    std::vector<SceneScore> v;
    for (int i = 0; from + i * 0.04 < to - 1e-9; i++) v.push_back({from + i * 0.04, score});
    return v;
}

// Besides collecting the times, checks that each scene change is a point, with its start equal to
// its end.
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
    // Index 25 is the frame at 25 x 0.04 = 1 s; in `busy`, which begins at 2 s, the same index is
    // 3 s.
    s[25].score = 40;
    auto busy = steady(2, 4, 20);
    busy[25].score = 45;
    s.insert(s.end(), busy.begin(), busy.end());

    // The cut at 1 s plus all 50 busy frames, as each of them scores at least 20.
    EXPECT_EQ(cutTimes(sceneChanges(s, 10, 0)).size(), 51u) << "a plain threshold takes the motion for cuts";
    // At twice the average the 45 stands out from its neighbours at 20, since it is above 40,
    // while steady motion does not. The step from 0.5 to 20 at 2 s must not count as a cut either.
    EXPECT_EQ(cutTimes(sceneChanges(s, 10, 2)), (std::vector<double>{1, 3}));
    // A threshold of 41 leaves out the cut scoring 40 and keeps the one scoring 45.
    EXPECT_EQ(cutTimes(sceneChanges(s, 41, 0)), (std::vector<double>{3}));
    EXPECT_EQ(cutTimes(sceneChanges(s, 10, 3)), (std::vector<double>{1})) << "45 is not three times 20";
    EXPECT_EQ(sceneChanges(s, 10, 2)[0].score, 40);
    EXPECT_TRUE(sceneChanges({}, 10, 3).empty());
    EXPECT_EQ(cutTimes(sceneChanges({{5, 30}}, 10, 3)), (std::vector<double>{5})) << "no neighbours to compare with";
}

TEST(SceneChanges, ScoresSurviveTheCacheText) {
    std::vector<SceneScore> s = {{0, 0}, {0.04, 0.923f}, {7200.5, 100}};
    std::vector<SceneScore> back;
    // The scores are compared with == after the round trip, so the text must carry enough digits
    // to restore a float such as 0.923f.
    ASSERT_TRUE(parseSceneScores(sceneScoresText(s), back));
    EXPECT_EQ(back, s);
    // Empty text is a valid list without scores, and it must also clear the three that `back`
    // still holds.
    ASSERT_TRUE(parseSceneScores("", back));
    EXPECT_TRUE(back.empty());
    // A line without its newline may have been cut inside a number, so it is refused even when it
    // parses. One bad line fails the whole text, as in the last example, where the first line is
    // good.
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
    // The space is trimmed, the empty item skipped and the second "scene" dropped; the order is
    // that of the full list above, not the query's.
    EXPECT_EQ(some->kinds, (std::vector<K>{K::Silence, K::Scene})) << "in one order, each once";
    EXPECT_EQ(some->params.silenceDb, -50);
    EXPECT_EQ(some->params.sceneRatio, 3);
    // Minus zero equals zero, so only the sign bit can show that "-0" was turned into a plain 0.
    EXPECT_FALSE(std::signbit(some->params.blackMin));
    EXPECT_FALSE(all->cachedOnly);
    EXPECT_FALSE(some->cachedOnly);
    auto peek = parseAnalysisQuery(Query{{"cached", "1"}});
    ASSERT_TRUE(peek);
    EXPECT_TRUE(peek->cachedOnly);

    struct Bad {
        Query q;
        const char* error;
    };
    // Each query holds one mistake, and the whole message is compared. Parameter names are matched
    // with their case, "inf" is refused as no number and not as out of range, and blackRatio
    // excludes 0 where blackPixel allows it.
    for (const Bad& b : std::vector<Bad>{
             {{{"kinds", "silence,motion"}}, "unknown kind \"motion\" (kinds are silence, black, freeze and scene)"},
             {{{"kinds", ""}}, "kinds names none of silence, black, freeze and scene"},
             {{{"silencedb", "-35"}}, "unknown parameter \"silencedb\""},
             {{{"cached", "yes"}}, "cached must be 1 or 0, not \"yes\""},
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
        // Stops here if the query was accepted, because there would be no error to read on the
        // next line.
        ASSERT_FALSE(r) << b.error;
        EXPECT_EQ(r.error().message(), b.error);
    }
}

TEST(AnalysisArgs, OneDecodeOfThePictureForEveryKind) {
    // Picture in stream 0 and sound in stream 1, so the graph would name them [0:0] and [0:1].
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
    // The first case asks for silence too, yet the graph must not touch the sound: neither
    // silencedetect nor [0:1] may appear. The second makes sure that filters for kinds not asked
    // for are left out.
    for (const Case& c : std::vector<Case>{
             {{K::Silence, K::Black, K::Freeze, K::Scene},
              {"[0:0]scale", "blackdetect=d=0.1:pic_th=0.98:pix_th=0.1", "freezedetect=n=-60dB:d=1", "scdet", "[v]"},
              {"silencedetect", "[0:1]"}},
             {{K::Freeze}, {"freezedetect"}, {"blackdetect", "scdet", "silencedetect"}},
         }) {
        auto args = analysisArgs(m, c.kinds, AnalysisParams{});
        EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1);
        auto g = std::find(args.begin(), args.end(), "-filter_complex");
        ASSERT_NE(g, args.end());
        const std::string& graph = *(g + 1);
        // Each search starts where the last filter was found, so a filter that stands before its
        // predecessor counts as missing. This checks the order as well as the presence.
        size_t at = 0;
        for (const auto& f : c.filters) {
            auto found = graph.find(f, at);
            EXPECT_NE(found, std::string::npos) << f << " in " << graph;
            // After a miss `at` stays put, so the filters that follow are still searched from a
            // valid position.
            if (found != std::string::npos) at = found;
        }
        for (const auto& f : c.absent) EXPECT_EQ(graph.find(f), std::string::npos) << f << " in " << graph;
    }
}

}  // namespace
