// GET /api/analysis/{id}: silence, black, still picture and scene changes found in one pass,
// against fixtures whose every stretch and cut is known.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// At 25 fps: moving picture to 2 s, black to 3 s, moving again to 3.96 s whose frame then
// stands still to 5.2 s, a negated picture (a hard cut) to 6.4 s and a hard cut back. A
// 440 Hz tone with gaps at 1-1.75, 3.3-4.1, 5.5-5.8 (too short to count) and 6.6 to the end.
// Lossless picture and PCM sound where the container allows, so edges stay where they are made.
void makeCutsFixture(const std::string& path, const std::string& offset) {
    const std::string video =
        "testsrc2=s=160x120:r=25,trim=end_frame=50,setpts=PTS-STARTPTS[a];"
        "color=black:s=160x120:r=25,trim=end_frame=25[b];"
        "testsrc2=s=160x120:r=25,trim=end_frame=25,tpad=stop_mode=clone:stop=30[c];"
        "testsrc2=s=160x120:r=25,trim=start_frame=100:end_frame=130,setpts=PTS-STARTPTS,negate[d];"
        "testsrc2=s=160x120:r=25,trim=start_frame=200:end_frame=220,setpts=PTS-STARTPTS[e];"
        "[a][b][c][d][e]concat=n=5,format=yuv420p";
    const std::string audio =
        "aevalsrc='0.5*sin(2*PI*440*t)*not(between(t,1,1.75)+between(t,3.3,4.1)+between(t,5.5,5.8)+gte(t,6.6))'"
        ":s=48000:d=7.2";
    const bool ts = path.ends_with(".ts");
    std::vector<std::string> args = {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-map", "0:v", "-map",
                                     "1:a", "-c:v", "libx264", "-qp", "0", "-preset", "ultrafast", "-c:a",
                                     ts ? "aac" : "pcm_s16le", "-output_ts_offset", offset};
    if (ts) args.insert(args.end(), {"-b:a", "192k", "-muxdelay", "0", "-muxpreload", "0"});
    args.push_back(path);
    runFFmpegFixture(args);
}

// The finished analysis: the first request starts a job (202), whose end is awaited.
json analysed(const TrimoraProcess& p, EventStream& events, const std::string& target, json* job = nullptr) {
    auto r = p.get(target);
    if (r.status == 202) {
        auto j = json::parse(r.body);
        EXPECT_EQ(j["ready"], false);
        auto last = followJob(events, j["jobId"]);
        EXPECT_EQ(last["state"], "done") << target << " " << last.dump();
        if (job) *job = last;
        r = p.get(target);
    }
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["ready"], true) << r.body;
    EXPECT_EQ(j["progress"], 1.0);
    return j;
}

struct Span {
    double start, end;
};

// Every found interval matches one expected, in order, within `tolerance` at both ends.
void expectSpans(const json& found, const std::vector<Span>& want, double tolerance, const std::string& what) {
    ASSERT_TRUE(found.is_array()) << what;
    ASSERT_EQ(found.size(), want.size()) << what << ": " << found.dump();
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_NEAR(found[i]["start"].get<double>(), want[i].start, tolerance) << what << " " << i;
        EXPECT_NEAR(found[i]["end"].get<double>(), want[i].end, tolerance) << what << " " << i;
    }
}

constexpr double kFrame = 0.04;
constexpr double kAudioTolerance = 0.01;

struct CutsCase {
    std::string name, offset;
    double firstFrame;  // where the content's time 0 lies in the file's own clock
};

class AnalysisCuts : public ::testing::TestWithParam<CutsCase> {};

TEST_P(AnalysisCuts, EveryStretchAndCutFoundOnceInItsPlace) {
    const CutsCase& c = GetParam();
    TempDir d;
    TempDir home;
    TrimoraProcess p({.args = {}, .env = {}, .home = home.path()});
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    const std::string src = d.file(c.name);
    makeCutsFixture(src, c.offset);
    auto m = probeVia(p, src);
    const double shift = c.firstFrame - m["startTime"].get<double>();
    const double end = m["duration"].get<double>();
    auto at = [&](double t) { return t + shift; };
    json job;
    auto r = analysed(p, *events, "/api/analysis/" + m["id"].get<std::string>(), &job);
    EXPECT_EQ(job["kind"], "analysis");
    EXPECT_FALSE(r.contains("unavailable"));
    const json& iv = r["intervals"];
    expectSpans(iv["silence"], {{at(1), at(1.75)}, {at(3.3), at(4.1)}, {at(6.6), end}}, kAudioTolerance, "silence");
    expectSpans(iv["black"], {{at(2), at(3)}}, kFrame / 2, "black");
    // Black is a still picture too.
    expectSpans(iv["freeze"], {{at(2), at(3)}, {at(3.96), at(5.2)}}, kFrame / 2, "freeze");
    expectSpans(iv["scene"], {{at(2), at(2)}, {at(3), at(3)}, {at(5.2), at(5.2)}, {at(6.4), at(6.4)}}, kFrame / 2,
                "scene");
    for (const auto& s : iv["scene"]) EXPECT_GE(s["score"].get<double>(), 10);
    for (const auto& s : iv["freeze"])
        EXPECT_NEAR(s["score"].get<double>(), s["end"].get<double>() - s["start"].get<double>(), 1e-6)
            << "a stretch scores its length";
    EXPECT_EQ(filesIn(home.path() + "/.cache/trimora/analysis").size(), 4u) << "one file per kind";
    EXPECT_EQ(p.get("/api/waveform?id=" + m["id"].get<std::string>()).status, 200)
        << "the sound's decode left the waveform behind";
}

// Start times other than 0: an MKV whose clock starts at 10 s, and an MPEG-TS at 1.4 s whose
// AAC (with its priming) starts a little earlier, so the source's start is not its first frame.
INSTANTIATE_TEST_SUITE_P(Containers, AnalysisCuts,
                         ::testing::Values(CutsCase{"cuts.mkv", "0", 0}, CutsCase{"late.mkv", "10", 10},
                                           CutsCase{"late.ts", "1.4", 1.4}),
                         [](const auto& info) { return info.param.name.substr(0, info.param.name.find('.')) +
                                                       "_" + info.param.name.substr(info.param.name.find('.') + 1); });

TEST(Analysis, LecturePausesAreItsSilences) {
    // Speech-like sound: a 180 Hz voice whose loudness swells and fades four times a second
    // (dipping to nothing between syllables), over a room hiss at about -56 dBFS. Pauses cut in
    // at loud moments: 2.375-3.125 and 7.375-8.875 s; the one at 5.125-5.375 s is shorter than
    // half a second.
    TempDir d;
    const std::string src = d.file("lecture.wav");
    runFFmpegFixture({"-f", "lavfi", "-i",
                      "aevalsrc='0.0015*(2*random(0)-1)+0.6*(0.5-0.5*cos(2*PI*4*t))*sin(2*PI*180*t)*"
                      "not(between(t,2.375,3.125)+between(t,5.125,5.375)+between(t,7.375,8.875))':s=44100:d=10",
                      "-c:a", "pcm_s16le", src});
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    std::string id = probeVia(p, src)["id"];
    auto r = analysed(p, *events, "/api/analysis/" + id);
    expectSpans(r["intervals"]["silence"], {{2.375, 3.125}, {7.375, 8.875}}, kAudioTolerance, "lecture");
    EXPECT_EQ(r["intervals"].size(), 1u) << r.dump();
    EXPECT_EQ(r["unavailable"], (json{{"black", "this source has no video"},
                                      {"freeze", "this source has no video"},
                                      {"scene", "this source has no video"}}));
    // Nothing to look at is an answer at once, not a job.
    auto none = p.get("/api/analysis/" + id + "?kinds=black");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(json::parse(none.body), (json{{"ready", true},
                                            {"progress", 1.0},
                                            {"intervals", json::object()},
                                            {"unavailable", {{"black", "this source has no video"}}}}));
    // Louder hiss than the threshold: no silence at all.
    auto loud = analysed(p, *events, "/api/analysis/" + id + "?kinds=silence&silenceDb=-60");
    expectSpans(loud["intervals"]["silence"], {}, 0, "hiss above -60 dBFS");
}

TEST(Analysis, ThresholdsReachTheResult) {
    TempDir d;
    const std::string src = d.file("cuts.mkv");
    makeCutsFixture(src, "0");
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    const std::string base = "/api/analysis/" + probeVia(p, src)["id"].get<std::string>();
    // Asking only for what is found already starts nothing: the second ask names no job either.
    for (int ask = 0; ask < 2; ask++) {
        auto peek = p.get(base + "?cached=1");
        EXPECT_EQ(peek.status, 200) << peek.body;
        EXPECT_EQ(json::parse(peek.body), (json{{"ready", false}, {"progress", 0.0}}));
    }
    auto found = analysed(p, *events, base);
    auto peek = p.get(base + "?cached=1");
    EXPECT_EQ(peek.status, 200);
    EXPECT_EQ(json::parse(peek.body), found);

    // Scene thresholds apply to the scores kept from the pass: answered at once.
    struct Now {
        std::string query;
        size_t cuts;
    };
    for (const Now& c : std::vector<Now>{{"?kinds=scene&sceneScore=100", 0},
                                         {"?kinds=scene&sceneRatio=3", 4},
                                         {"?kinds=scene&sceneScore=5&sceneRatio=3", 4},
                                         {"?kinds=scene&sceneScore=0", 180}}) {
        auto r = p.get(base + c.query);
        ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
        EXPECT_EQ(json::parse(r.body)["intervals"]["scene"].size(), c.cuts) << c.query;
    }

    // The others go into a pass of their own.
    auto longer = analysed(p, *events, base + "?kinds=silence,black&silenceMin=0.78&blackMin=1.5");
    expectSpans(longer["intervals"]["silence"], {{3.3, 4.1}}, kAudioTolerance, "silenceMin");
    expectSpans(longer["intervals"]["black"], {}, 0, "blackMin");
    auto still = analysed(p, *events, base + "?kinds=freeze&freezeMin=1.1");
    expectSpans(still["intervals"]["freeze"], {{3.96, 5.2}}, kFrame / 2, "freezeMin");

    struct Bad {
        std::string target;
        int status;
        std::string error;
    };
    for (const Bad& b : std::vector<Bad>{
             {"/api/analysis/0123456789ab", 404, "unknown source"},
             {base + "?kinds=silence,talk", 400, "unknown kind \"talk\" (kinds are silence, black, freeze and scene)"},
             {base + "?silenceDb=-20dB", 400, "silenceDb must be a number, not \"-20dB\""},
             {base + "?freezeMin=0", 400, "freezeMin must be from 0.01 to 86400 (seconds)"},
             {base + "?treshold=3", 400, "unknown parameter \"treshold\""}}) {
        auto r = p.get(b.target);
        EXPECT_EQ(r.status, b.status) << b.target;
        EXPECT_EQ(json::parse(r.body), (json{{"error", b.error}})) << b.target;
    }
}

bool analysisAlive(int pid) { return ::kill(pid, 0) == 0; }

// A pass that never ends (its pid written down) stands in for a long source.
TEST(Analysis, OnePassPerSourceAndCancelLeavesNothing) {
    TempDir d;
    writeScript(d.file("ffmpeg"), "#!/bin/sh\ncase \"$*\" in\n"
                                  "  *-progress*) echo $$ > " + d.file("pass.pid") + "; exec sleep 600;;\n"
                                  "esac\nexec ffmpeg \"$@\"\n");
    TrimoraProcess p({.args = {"--ffmpeg", d.file("ffmpeg")}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started()) << p.stderrText();
    auto events = openStream(p);
    const std::string base = "/api/analysis/" + probeVia(p, fixtures().basic)["id"].get<std::string>();
    auto first = p.get(base);
    ASSERT_EQ(first.status, 202) << first.body;
    std::string jobId = json::parse(first.body)["jobId"];
    // Other kinds and thresholds join the running pass rather than decode beside it; a look
    // at what is found already names it too.
    for (std::string other : {base + "?kinds=silence", base + "?kinds=black&blackMin=2", base + "?cached=1"}) {
        auto again = p.get(other);
        EXPECT_EQ(again.status, 202) << other;
        EXPECT_EQ(json::parse(again.body)["jobId"], jobId) << other;
    }
    for (int i = 0; i < 1200 && readFile(d.file("pass.pid")).empty(); i++) std::this_thread::sleep_for(50ms);
    int pid = std::atoi(readFile(d.file("pass.pid")).c_str());
    ASSERT_GT(pid, 0) << "the pass never started its decode";
    // Below the server's priority, so thumbnails asked meanwhile keep their speed.
    EXPECT_EQ(processNice(pid), expectedBackgroundNice());

    EXPECT_EQ(p.post("/api/job/cancel", json{{"id", jobId}}.dump()).body, "{\"ok\":true}\n");
    EXPECT_EQ(followJob(*events, jobId)["state"], "canceled");
    for (int i = 0; i < 200 && analysisAlive(pid); i++) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(analysisAlive(pid)) << "the decode outlived its job";
    EXPECT_TRUE(filesIn(p.home() + "/.cache/trimora/analysis").empty());
    // Asked again, a new pass starts.
    auto after = p.get(base);
    EXPECT_EQ(after.status, 202);
    EXPECT_NE(json::parse(after.body)["jobId"], jobId);
    p.post("/api/job/cancel", json{{"id", json::parse(after.body)["jobId"]}}.dump());
}

}  // namespace
