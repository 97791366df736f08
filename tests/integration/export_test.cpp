// POST /api/export end to end: validation replies, every export mode with real ffmpeg and
// outputs checked with ffprobe, job events, failures, cancellation and the one-export rule.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"
#include "support/ffprobe_json.hpp"
#include "support/fixtures.hpp"
#include "support/export_suite.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Sources made once per test process, beside the shared fixtures.
struct Sources {
    // Differs from the basic fixture in frame size, sample rate and channel count, so a lossless
    // join of the two must be refused and a re-encoded join has to scale and resample.
    std::string wide;   // 2 s 640x360 at 25 fps, 44.1 kHz stereo AAC
    // Without a single bright pixel of its own, so any found in an export of it come from
    // burned-in captions.
    std::string black;  // 2 s black 320x240 at 25 fps, no audio
    std::string srt;    // one cue over the first two seconds
    std::string high, main;  // 1 s H.264 320x240, alike but for the profile (High, Main; ultrafast would make both Baseline)
};
// Builds the files on the first call and hands out the same struct afterwards; call_once keeps two
// threads from building at once. A video that already exists in the fixtures folder is reused as
// it is, so a changed recipe needs a new file name, or the old file stays in use.
const Sources& sources() {
    static Sources s;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string dir = fixtures().dir;
        s.wide = dir + "/export-wide-v1.mp4";
        s.black = dir + "/export-black-v1.mp4";
        s.srt = dir + "/export-caption-v1.srt";
        // The process id keeps test processes that build the same file at the same time from
        // writing into each other's output. The final .mp4 is added after it because ffmpeg picks
        // the container from the extension.
        const std::string tmp = ".tmp-" + std::to_string(getpid());
        if (!fs::exists(s.wide)) {
            runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=2", "-f", "lavfi", "-i",
                              "sine=f=660:d=2:sample_rate=44100", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast",
                              "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", s.wide + tmp + ".mp4"});
            // Renaming inside one folder is atomic, so another process that tests for the path
            // finds either nothing or a finished file, not one still being encoded.
            fs::rename(s.wide + tmp + ".mp4", s.wide);
        }
        if (!fs::exists(s.black)) {
            runFFmpegFixture({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=2", "-c:v", "libx264", "-preset",
                              "ultrafast", "-pix_fmt", "yuv420p", s.black + tmp + ".mp4"});
            fs::rename(s.black + tmp + ".mp4", s.black);
        }
        s.high = dir + "/export-high-v2.mp4";
        s.main = dir + "/export-main-v2.mp4";
        // Both files come from one command that varies only in the profile, so a join refused for
        // this pair can only be refused for that. Their file names stand literally in the messages
        // of refusalCases and have to change there too.
        for (auto [path, profile] : {std::pair{s.high, "high"}, std::pair{s.main, "main"}}) {
            if (fs::exists(path)) continue;
            runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=1", "-f", "lavfi", "-i",
                              "sine=f=440:d=1:sample_rate=48000", "-ac", "2", "-c:v", "libx264", "-preset", "veryfast",
                              "-profile:v", profile, "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest",
                              path + tmp + ".mp4"});
            fs::rename(path + tmp + ".mp4", path);
        }
        writeFile(s.srt, "1\n00:00:00,000 --> 00:00:02,000\nHELLO CAPTIONS\n");
    });
    return s;
}

// Adds a private temp folder and request helpers to ExportSuite. One program serves the whole
// suite: id loads a source into it, post returns its immediate reply, and run posts an export and
// gives back the job's last state. Tests expecting a refusal use post, tests expecting a job use
// run.
class ExportAPI : public ExportSuite {
protected:
    // The program's own temp folder: other test processes make captions folders too.
    static inline std::unique_ptr<TempDir> tmp;

    // The folder has to exist before the program starts, because the environment is handed over at
    // launch and cannot be changed from here later.
    static void SetUpTestSuite() {
        tmp = std::make_unique<TempDir>();
        startApp({.env = {{"TMPDIR", tmp->path()}}});
    }
    // The folder goes last, so it is still there for whatever the base class's teardown and the
    // ending program do with it.
    static void TearDownTestSuite() {
        ExportSuite::TearDownTestSuite();
        tmp.reset();
    }

    // Loads the file into the program and returns the id that requests give as a clip's src. The
    // check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value;
    // after a failed probe the test goes on with an empty id.
    std::string id(const std::string& path) {
        auto j = probeVia(*app, path);
        EXPECT_TRUE(j.contains("id")) << j.dump();
        return j.value("id", "");
    }

    HttpResponse post(const json& body) { return app->post("/api/export", body.dump()); }

    json run(const json& body, std::vector<json>* seen = nullptr) { return runExport(body, seen); }

    json follow(const std::string& jobId, std::vector<json>* seen = nullptr) {
        return followJob(*events, jobId, seen, 180s);
    }

    json clipOf(const std::string& src, double in, double out) { return json{{"src", src}, {"in", in}, {"out", out}}; }

    // One request and its refusal. The status is that of POST /api/export; the check route answers
    // 200 for the same body and carries the message in its problems. The message is compared to
    // the letter.
    struct RefusalCase {
        const char* name;
        json body;
        int status;
        std::string message;
    };
    // Requests both POST /api/export and POST /api/export/check refuse, with the reason.
    std::vector<RefusalCase> refusalCases() {
        // The table is built at run time since ids and output paths are known only then. Case
        // names are more than labels: the test picks out "missing folder", "captions in copy mode"
        // and names holding " join of " for extra expectations, so renaming a row can change what
        // is checked.
        const auto& fx = fixtures();
        const std::string basic = id(fx.basic), wide = id(sources().wide);
        const std::string high = id(sources().high), main = id(sources().main);
        // Asked of the program, not written out, and expected of the wide source too: the message
        // of the first join row uses this one value for both files.
        const std::string profile = probeVia(*app, fx.basic)["video"].value("profile", "");
        const std::string srcDir = fs::path(fx.basic).parent_path().string();
        const std::string basicName = fs::path(fx.basic).filename().string();
        // A valid clip of one second, so a row built on it is refused for what the row itself sets
        // and not for its clips.
        const json one = json::array({clipOf(basic, 0, 1)});

        // Clip numbers in the messages count from one: an unknown id in second place gives "clip
        // 2". A length of 5 ms, from 1.500 to 1.505, already counts as empty. The doubled braces
        // after "captions" make a JSON object that maps a source id to its caption file, not a
        // list. The smart join lists the frame rate as part of the format, which the lossless join
        // does not.
        return {
            {"no clips", {{"mode", "copy"}, {"output", out.file("a.mp4")}}, 400, "there are no clips to export"},
            {"unknown source", {{"clips", {clipOf(basic, 0, 1), clipOf("0123456789ab", 0, 1)}}, {"mode", "copy"}, {"output", out.file("a.mp4")}},
             400, "clip 2: source video is not loaded"},
            {"empty clip", {{"clips", {clipOf(basic, 1.5, 1.505)}}, {"mode", "copy"}, {"output", out.file("a.mp4")}}, 400,
             "clip 1 is empty (in 1.500, out 1.505)"},
            {"blank output", {{"clips", one}, {"mode", "copy"}, {"output", "   "}}, 400, "choose where to save the export"},
            {"missing folder", {{"clips", one}, {"mode", "copy"}, {"output", out.path() + "/nope/a.mp4"}}, 400,
             "the output folder does not exist: " + out.path() + "/nope"},
            {"gif needs .gif", {{"clips", one}, {"mode", "gif"}, {"output", out.file("a.mp4")}, {"fps", "10"}}, 400,
             "animated GIF export needs a .gif output, not \".mp4\""},
            {"gif at 60 fps", {{"clips", one}, {"mode", "gif"}, {"output", out.file("a.gif")}, {"fps", "60"}}, 400,
             "invalid GIF frame rate \"60\" (up to 50 fps)"},
            {"copy to .m4a", {{"clips", one}, {"mode", "copy"}, {"output", out.file("a.m4a")}}, 400,
             "unsupported output type \".m4a\" for lossless export"},
            {"copy without extension", {{"clips", one}, {"mode", "copy"}, {"output", out.file("noext")}}, 400,
             "unsupported output type \".\" for lossless export"},
            {"lossless join of different formats",
             {{"clips", {clipOf(basic, 0, 1), clipOf(wide, 0, 1)}}, {"mode", "copy"}, {"join", true}, {"output", out.file("j.mp4")}},
             400,
             "Lossless join needs all sources to have the same format, but they differ:\n\u2022 " + basicName +
                 ": video h264 " + profile + " 320x240 yuv420p, audio aac 48000Hz 1ch\n\u2022 " + fs::path(sources().wide).filename().string() +
                 ": video h264 " + profile + " 640x360 yuv420p, audio aac 44100Hz 2ch\nUse Re-encode, or export each clip separately."},
            {"encode webm with h264", {{"clips", one}, {"mode", "encode"}, {"output", out.file("a.webm")}, {"vcodec", "libx264"}, {"acodec", "none"}},
             400, "WebM cannot contain H.264 (CPU, most compatible) video"},
            {"encode to m4v", {{"clips", one}, {"mode", "encode"}, {"output", out.file("a.m4v")}, {"vcodec", "libx264"}}, 400,
             "re-encoding supports .mp4, .mkv, .mov and .webm outputs, not \".m4v\""},
            {"encode height 9000", {{"clips", one}, {"mode", "encode"}, {"output", out.file("a.mkv")}, {"vcodec", "libx264"}, {"height", 9000}},
             400, "invalid output height 9000"},
            {"encode fps 0", {{"clips", one}, {"mode", "encode"}, {"output", out.file("a.mkv")}, {"vcodec", "libx264"}, {"fps", "0"}},
             400, "invalid frame rate \"0\""},
            {"unknown mode", {{"clips", one}, {"mode", "trim"}, {"output", out.file("a.mp4")}}, 400, "unknown export mode"},
            {"empty mode", {{"clips", one}, {"output", out.file("a.mp4")}}, 400, "unknown export mode"},
            {"captions in copy mode", {{"clips", one}, {"mode", "copy"}, {"output", out.file("a.mp4")}, {"captions", {{basic, sources().srt}}}},
             400, "lossless export cannot add captions; choose Re-encode or Animated GIF to burn them in"},
            {"caption file gone",
             {{"clips", one}, {"mode", "gif"}, {"fps", "10"}, {"output", out.file("a.gif")}, {"captions", {{basic, out.file("gone.srt")}}}},
             400, "caption file not found: " + out.file("gone.srt")},
            {"output is the source through a . element", {{"clips", one}, {"mode", "copy"}, {"join", true}, {"output", srcDir + "/./" + basicName}},
             400, "the output would overwrite a source video: " + srcDir + "/" + basicName},
            {"lossless join of two H.264 profiles",
             {{"clips", {clipOf(high, 0, 1), clipOf(main, 0, 1)}}, {"mode", "copy"}, {"join", true}, {"output", out.file("p.mp4")}},
             400,
             "Lossless join needs all sources to have the same format, but they differ:\n\u2022 export-high-v2.mp4: video h264 High "
             "320x240 yuv420p, audio aac 48000Hz 2ch\n\u2022 export-main-v2.mp4: video h264 Main 320x240 yuv420p, audio aac "
             "48000Hz 2ch\nUse Re-encode, or export each clip separately."},
            {"smart join of two H.264 profiles",
             {{"clips", {clipOf(high, 0, 1), clipOf(main, 0, 1)}}, {"mode", "smart"}, {"join", true}, {"output", out.file("p.mp4")}},
             400,
             "Smart join needs all sources to have the same format, but they differ:\n\u2022 export-high-v2.mp4: video h264 High "
             "320x240 yuv420p, audio aac 48000Hz 2ch, 25/1 fps\n\u2022 export-main-v2.mp4: video h264 Main 320x240 yuv420p, audio "
             "aac 48000Hz 2ch, 25/1 fps\nUse Re-encode, or export each clip separately."},
        };
    }
};

// Both routes refuse each request of one table with the same words; the check starts nothing.
TEST_F(ExportAPI, RefusalsAgreeWithTheCheck) {
    const auto cases = refusalCases();
    for (auto& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        auto j = json::parse(r.body, nullptr, false);
        EXPECT_EQ(j.value("error", "?"), c.message) << c.name;

        // The same body goes to the check after the export refused it, so the two answers describe
        // one request in one state of the output folder.
        auto check = app->post("/api/export/check", c.body.dump());
        EXPECT_EQ(check.status, 200) << c.name << ": " << check.body;
        // The reply is compared as a whole, so a surplus key fails the row as well. That includes
        // switchTo: the refused joins carry no codec settings here and are expected to get no such
        // offer until the loop below adds them.
        json want = {{"ok", false}, {"problems", {c.message}}, {"warnings", json::array()}, {"outputs", json::array()}};
        // The folder the page may offer to make.
        if (std::string(c.name) == "missing folder") want["missingFolder"] = out.path() + "/nope";
        EXPECT_EQ(json::parse(check.body, nullptr, false), want) << c.name;
    }

    // A copy refused where Re-encode with the same clips and settings would run: the check says
    // so, for the page to offer the switch; where Re-encode would refuse too, it does not.
    for (auto& c : cases) {
        // The table is const and the row may be needed unchanged, so the settings go into a copy.
        json body = c.body;
        // Complete Re-encode settings are laid over the row, replacing its own where it has them.
        // With these in place a refusal that remains under Re-encode comes from the clips, the
        // mode or the output: an .m4a output is refused either way, while a mismatch between
        // joined sources is not.
        body.update({{"vcodec", "libx264"}, {"acodec", "aac"}, {"speed", "fast"}, {"quality", 30}});
        auto v = json::parse(app->post("/api/export/check", body.dump()).body, nullptr, false);
        const std::string name = c.name;
        // The spaces in " join of " matter: the text matches the two lossless join rows and the
        // smart one, so a refused smart join is expected to offer the switch as well.
        const bool switches = name.find(" join of ") != std::string::npos || name == "captions in copy mode";
        EXPECT_EQ(v.value("switchTo", ""), switches ? "encode" : "") << name << ": " << v.dump();
    }

    const json one = json::array({clipOf(id(fixtures().basic), 0, 1)});
    for (const char* route : {"/api/export", "/api/export/check"}) {
        // A body that cannot be read is a 400 on both routes, unlike a readable request that is
        // refused, where the check answers 200 with ok false. Cut JSON and a string where quality
        // needs a number stand for the two ways to be unreadable.
        auto bad = app->post(route, "{\"clips\": 5");
        EXPECT_EQ(bad.status, 400) << route;
        EXPECT_TRUE(json::parse(bad.body)["error"].get<std::string>().starts_with("invalid request: ")) << bad.body;
        auto wrongType = app->post(route, json{{"clips", one}, {"mode", "encode"}, {"quality", "high"}}.dump());
        EXPECT_EQ(wrongType.status, 400) << route;
        EXPECT_TRUE(json::parse(wrongType.body)["error"].get<std::string>().starts_with("invalid request: ")) << wrongType.body;
    }
    // Looked at after the whole table, so it also shows that the missing folder was reported and
    // not created.
    EXPECT_TRUE(filesIn(out.path()).empty()) << "a refused request writes nothing";
}

// Requests both routes accept: the check names the outputs the export then writes and warns of
// what is not done as asked; an output that exists is the export's question, not a problem.
TEST_F(ExportAPI, AcceptedRequestsAgreeWithTheCheck) {
    const std::string basic = id(fixtures().basic), high = id(sources().high);
    // The length comes from the program's own probe, so the clip that runs past the end and the
    // times in its warning are built from the same number.
    const double basicLength = probeVia(*app, fixtures().basic).value("duration", 0.0);
    // A clip with a name may affect its output's file name. The test does not fix that name; it
    // holds the outputs the job reports to those the check announced.
    json named = clipOf(basic, 0, 1);
    named["name"] = "Intro";
    struct Case {
        const char* name;
        json body;
        std::vector<std::string> warnings;
    };
    // The GIF row starts 0.5 s before the source's end and asks for 3 s beyond it, so half a
    // second is left to export. It has two faults to warn of, and since warnings are compared as
    // an array, their order counts: the clip first, then the dithering.
    const std::vector<Case> cases = {
        {"separate lossless files", {{"clips", {named, clipOf(basic, 1, 2)}}, {"mode", "copy"}, {"output", out.file("sep.mp4")}}, {}},
        {"lossless join of one profile",
         {{"clips", {clipOf(high, 0, 0.5), clipOf(high, 0.5, 1)}}, {"mode", "copy"}, {"join", true}, {"output", out.file("hh.mp4")}},
         {}},
        {"GIF past the source's end, unknown dithering",
         {{"clips", {clipOf(basic, basicLength - 0.5, basicLength + 3)}}, {"mode", "gif"}, {"join", true}, {"fps", "5"},
          {"height", 60}, {"dither", "floyd"}, {"output", out.file("g.gif")}},
         {fmt::format("clip 1 ends at {:.3f} s, after the end of {} ({:.3f} s); it stops there", basicLength + 3,
                      fs::path(fixtures().basic).filename().string(), basicLength),
          "unknown GIF dithering \"floyd\"; sierra2_4a is used"}},
        {"re-encode with an audio bitrate out of range",
         {{"clips", {clipOf(basic, 0, 0.5)}}, {"mode", "encode"}, {"join", true}, {"vcodec", "libx264"}, {"quality", 30},
          {"speed", "fast"}, {"acodec", "aac"}, {"abitrate", 5000}, {"output", out.file("e.mkv")}},
         {"audio bitrate 5000 kb/s is out of range; 192 kb/s is used"}},
    };
    // The order of the steps matters: check while no output exists, export, check again with the
    // files in place, then post once more. No body sets overwrite, which is why the last post must
    // end in 409 and start no second job.
    for (auto& c : cases) {
        auto check = app->post("/api/export/check", c.body.dump());
        ASSERT_EQ(check.status, 200) << c.name << ": " << check.body;
        auto verdict = json::parse(check.body);
        EXPECT_EQ(verdict["ok"], true) << c.name << ": " << check.body;
        EXPECT_EQ(verdict["problems"], json::array()) << c.name;
        EXPECT_EQ(verdict["warnings"], json(c.warnings)) << c.name;

        std::vector<json> seen;
        auto last = run(c.body, &seen);
        EXPECT_EQ(last["state"], "done") << c.name << ": " << last.dump();
        // The lists are compared in order, so the check has to predict the sequence of the files
        // as well as their names.
        EXPECT_EQ(last["outputs"], verdict["outputs"]) << c.name;
        for (auto& o : verdict["outputs"]) EXPECT_TRUE(fs::exists(o.get<std::string>())) << c.name << ": " << o;

        auto again = app->post("/api/export/check", c.body.dump());
        EXPECT_EQ(json::parse(again.body), verdict) << c.name << ": the outputs now exist, which the export asks about";
        EXPECT_EQ(post(c.body).status, 409) << c.name;
    }
}

// Names that differ in letter case are two files here (Linux); a source is refused as an
// output only when it is the same file.
TEST_F(ExportAPI, OtherLetterCaseIsAnotherFile) {
    const std::string src = out.file("trip.mp4");
    // The source is a copy placed in the output folder, so that the export's target can differ
    // from it in nothing but letter case, and the shared fixture is not at risk.
    copyFile(fixtures().basic, src);
    const std::string before = readFile(src);
    const std::string basic = id(src);
    auto last = run({{"clips", {clipOf(basic, 0, 1)}}, {"mode", "copy"}, {"join", true}, {"output", out.file("TRIP.MP4")}});
    EXPECT_EQ(last["state"], "done") << last.dump();
    // The whole content is compared: an export that took TRIP.MP4 for trip.mp4 would have changed
    // these bytes.
    EXPECT_EQ(readFile(src), before);
    EXPECT_NEAR(durationOf(ffprobe(out.file("TRIP.MP4"))), 1.0, 0.1);
    // The doubled slash spells the source's own path in another way. It must still be recognised,
    // and the message names the path with a single slash.
    auto same = post({{"clips", {clipOf(basic, 0, 1)}}, {"mode", "copy"}, {"join", true}, {"output", out.path() + "//trip.mp4"}});
    EXPECT_EQ(same.status, 400);
    EXPECT_EQ(json::parse(same.body).value("error", ""), "the output would overwrite a source video: " + out.path() + "/trip.mp4");
}

TEST_F(ExportAPI, OverwriteAsksFirst) {
    const std::string basic = id(fixtures().basic);
    // Separate clips are numbered from _01, so three clips need cut_01 to cut_03. Only the first
    // and third exist beforehand, which lets the reply show that it lists the files in the way and
    // not the free cut_02.
    writeFile(out.file("cut_01.mp4"), "old one");
    writeFile(out.file("cut_03.mp4"), "old three");
    // The blanks around the output path are deliberate: the names expected below have none, so the
    // program has to trim the path before it numbers and looks up the files.
    json body = {{"clips", {clipOf(basic, 0, 1), clipOf(basic, 1, 2), clipOf(basic, 2, 3)}},
                 {"mode", "copy"}, {"output", "  " + out.file("cut.mp4") + " "}};
    auto r = post(body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.body),
              (json{{"error", "output file already exists"}, {"exists", {out.file("cut_01.mp4"), out.file("cut_03.mp4")}}}));
    EXPECT_EQ(readFile(out.file("cut_01.mp4")), "old one");

    // The same request with the consent added now runs and replaces both old files.
    body["overwrite"] = true;
    std::vector<json> seen;
    auto last = run(body, &seen);
    EXPECT_EQ(last["state"], "done") << last.dump();
    EXPECT_EQ(last["title"], "3 files");
    EXPECT_EQ(last["outputs"], json({out.file("cut_01.mp4"), out.file("cut_02.mp4"), out.file("cut_03.mp4")}));
    EXPECT_EQ(filesIn(out.path()), (std::vector<std::string>{"cut_01.mp4", "cut_02.mp4", "cut_03.mp4"}));
    // The old file held plain text, so a readable duration of about one second shows that it was
    // really replaced.
    EXPECT_NEAR(durationOf(ffprobe(out.file("cut_01.mp4"))), 1.0, 0.1);
}

TEST_F(ExportAPI, LosslessCutStartsAtTheKeyframeBeforeIn) {
    const std::string basic = id(fixtures().basic);
    std::vector<json> seen;
    auto last = run({{"clips", {clipOf(basic, 1.4, 2.6)}}, {"mode", "copy"}, {"output", out.file("one.mp4")}}, &seen);
    ASSERT_EQ(last["state"], "done") << last.dump();
    EXPECT_EQ(last["title"], "1 file");
    // A single clip without join is numbered like one of several, hence one_01.mp4 and not
    // one.mp4.
    EXPECT_EQ(last["outputs"], json({out.file("one_01.mp4")}));
    EXPECT_DOUBLE_EQ(last["progress"].get<double>(), 1.0);
    EXPECT_FALSE(last.contains("error"));
    auto p = ffprobe(out.file("one_01.mp4"));
    EXPECT_NEAR(durationOf(p), 1.6, 0.1);  // from the keyframe at 1.0 to 2.6
    std::vector<std::string> steps;
    // Progress events repeat the step they belong to. Only a step that differs from the one before
    // is kept, so "Saving" heard ten times in a row counts once and the order of the steps
    // remains.
    for (auto& e : seen)
        if (e.contains("step") && (steps.empty() || steps.back() != e["step"])) steps.push_back(e["step"]);
    EXPECT_EQ(steps, (std::vector<std::string>{"Reading keyframes", "Saving"}));
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"one_01.mp4"});
}

TEST_F(ExportAPI, LosslessJoinOfThreeClips) {
    const std::string basic = id(fixtures().basic);
    std::vector<json> seen;
    auto last = run({{"clips", {clipOf(basic, 0, 1), clipOf(basic, 1, 2), clipOf(basic, 2, 3)}}, {"mode", "copy"},
                     {"join", true}, {"output", out.file("joined.mkv")}},
                    &seen);
    ASSERT_EQ(last["state"], "done") << last.dump();
    EXPECT_EQ(last["title"], "joined.mkv");
    EXPECT_TRUE(app->waitForLog("export started: 3 clip(s), mode=copy, join=true -> \"" + out.file("joined.mkv") + "\"", kPatience));
    EXPECT_EQ(last["outputs"], json({out.file("joined.mkv")}));
    EXPECT_NEAR(durationOf(ffprobe(out.file("joined.mkv"))), 3.0, 0.1);
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"joined.mkv"});

    // Step events are published at once and carry the progress reached so far.
    std::map<std::string, double> atStep;
    // Only the first event of each step is stored, since later ones carry the progress made within
    // the step.
    for (auto& e : seen)
        if (e.contains("step") && !atStep.contains(e["step"])) atStep[e["step"]] = e["progress"];
    ASSERT_TRUE(atStep.contains("Cutting clip 2 of 3") && atStep.contains("Joining clips"));
    EXPECT_LE(atStep["Cutting clip 1 of 3"], 1e-9);
    // Cutting is allotted the first half of the progress, shared by the clips: with three clips of
    // one second each takes 1/6, so clip 2 starts at 1/6 at most and joining at 0.5 at most. These
    // are upper bounds because the progress reached can lag behind the step; 1e-9 absorbs
    // rounding.
    EXPECT_LE(atStep["Cutting clip 2 of 3"], 1.0 / 6 + 1e-9);
    EXPECT_GT(atStep["Joining clips"], 0.4);
    EXPECT_LE(atStep["Joining clips"], 0.5 + 1e-9);
}

TEST_F(ExportAPI, ReencodeJoinsDifferentSources) {
    const auto& fx = fixtures();
    const std::string basic = id(fx.basic), wide = id(sources().wide), ana = id(fx.anamorphic);
    // No frame rate is given, and a quality of 99, an audio bitrate of 0 and a height of 0 are
    // edge values with which the job must still finish.
    auto last = run({{"clips", {clipOf(basic, 0.5, 2.0), clipOf(wide, 0, 1.2), clipOf(ana, 0, 1)}},
                     {"mode", "encode"}, {"join", true}, {"output", out.file("mix.mp4")}, {"vcodec", "libx264"},
                     {"quality", 99}, {"speed", "fast"}, {"acodec", "aac"}, {"abitrate", 0}, {"height", 0}});
    ASSERT_EQ(last["state"], "done") << last.dump();
    // With -count_packets ffprobe reads the file through and counts, so nb_read_packets is what
    // the file holds and not what a header claims.
    auto p = ffprobe(out.file("mix.mp4"), {"-count_packets"});
    auto v = streamOf(p, "video"), a = streamOf(p, "audio");
    ASSERT_FALSE(v.is_null());
    ASSERT_FALSE(a.is_null());
    // The joined picture has the 320x240 of the first clip; the second source is 640x360 and has
    // to be fitted to it.
    EXPECT_EQ(v["width"], 320);
    EXPECT_EQ(v["height"], 240);
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(v["nb_read_packets"], "111");  // (1.5 + 1.2 + 1) s at 30 fps
    EXPECT_EQ(a["sample_rate"], "48000");  // 48 and 44.1 kHz sources
    EXPECT_EQ(a["channel_layout"], "stereo");  // mono and stereo sources
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_NEAR(durationOf(p), 3.7, 0.05);
}

TEST_F(ExportAPI, ReencodeSeparateWithoutAudioAndWithCaptions) {
    const std::string black = id(sources().black), basic = id(fixtures().basic);
    // Captions are keyed by source id, so only the file cut from the black clip gets the text,
    // though both come from one request. That clip also has no sound track, which acodec "none"
    // makes irrelevant.
    auto last = run({{"clips", {clipOf(black, 0, 1), clipOf(basic, 0, 1)}}, {"mode", "encode"},
                     {"output", out.file("part.mkv")}, {"vcodec", "libx264"}, {"speed", "fast"}, {"acodec", "none"},
                     {"fps", "30000/1001"}, {"height", 120}, {"captions", {{black, sources().srt}}},
                     {"captionSize", "large"}});
    ASSERT_EQ(last["state"], "done") << last.dump();
    EXPECT_EQ(last["outputs"], json({out.file("part_01.mkv"), out.file("part_02.mkv")}));
    for (auto* name : {"part_01.mkv", "part_02.mkv"}) {
        auto p = ffprobe(out.file(name));
        EXPECT_TRUE(streamOf(p, "audio").is_null()) << name;
        EXPECT_EQ(streamOf(p, "video")["height"], 120) << name;
        EXPECT_EQ(streamOf(p, "video")["r_frame_rate"], "30000/1001") << name;
    }
    // The black clip now shows its caption: bright pixels where there were none.
    auto frame = command(Context::background(), "ffmpeg",
                         {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "0.5", "-i", out.file("part_01.mkv"),
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"})
                     .output();
    ASSERT_TRUE(frame.has_value());
    // Each byte is one grey pixel. The cast is needed because char can be signed: a pixel of 200
    // would read as -56 and not count as bright. The frame is taken at 0.5 s, inside the cue that
    // covers the first two seconds.
    EXPECT_GT(std::count_if(frame->begin(), frame->end(), [](char c) { return static_cast<unsigned char>(c) > 128; }), 50);
    // This folder is the temp folder of this program alone, so a caption folder found here cannot
    // belong to a test process running beside it.
    auto left = filesIn(tmp->path());
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.starts_with("trimora-captions-"); }), 0)
        << "the captions folder is removed";
}

TEST_F(ExportAPI, GifSeparateAndJoined) {
    const std::string basic = id(fixtures().basic), wide = id(sources().wide);
    // The unknown dithering must not fail the job. With a height of 0 each file keeps its own
    // source's size, so the widths differ: 320 for the first and 640 for the second.
    auto last = run({{"clips", {clipOf(basic, 0, 1), clipOf(wide, 0, 1)}}, {"mode", "gif"}, {"output", out.file("a.gif")},
                     {"fps", "10"}, {"height", 0}, {"dither", "whatever"}, {"loop", false}});
    ASSERT_EQ(last["state"], "done") << last.dump();
    auto p1 = ffprobe(out.file("a_01.gif"), {"-count_packets"}), p2 = ffprobe(out.file("a_02.gif"), {"-count_packets"});
    EXPECT_EQ(streamOf(p1, "video")["width"], 320);
    EXPECT_EQ(streamOf(p2, "video")["width"], 640);
    EXPECT_EQ(streamOf(p1, "video")["nb_read_packets"], "10");
    // NETSCAPE2.0 names the GIF extension block that holds the loop count. A file without it plays
    // once, so searching the bytes tells the two loop settings apart.
    EXPECT_EQ(readFile(out.file("a_01.gif")).find("NETSCAPE2.0"), std::string::npos) << "plays once";

    auto joined = run({{"clips", {clipOf(basic, 0, 1), clipOf(wide, 0.5, 1.5)}}, {"mode", "gif"}, {"join", true},
                       {"output", out.file("j.gif")}, {"fps", "5"}, {"height", 100}, {"loop", true}});
    ASSERT_EQ(joined["state"], "done") << joined.dump();
    auto p = ffprobe(out.file("j.gif"), {"-count_packets"});
    EXPECT_EQ(streamOf(p, "video")["height"], 100);
    EXPECT_EQ(streamOf(p, "video")["width"], 134);  // 133.33 made even
    // Two clips of one second each at 5 fps give 10 frames in the joined file.
    EXPECT_EQ(streamOf(p, "video")["nb_read_packets"], "10");
    EXPECT_NE(readFile(out.file("j.gif")).find("NETSCAPE2.0"), std::string::npos) << "loops forever";
    EXPECT_EQ(filesIn(out.path()), (std::vector<std::string>{"a_01.gif", "a_02.gif", "j.gif"}));
}

TEST_F(ExportAPI, FailingSecondClipNamesTheClip) {
    // A folder apart from the output folder, so the source does not show up in the list of
    // exported files.
    TempDir src;
    copyFile(sources().black, src.file("gone.mp4"));
    // The file is loaded while it exists and deleted only afterwards. Its id stays known, so the
    // request is accepted and the failure comes from the running job, not from validation.
    const std::string basic = id(fixtures().basic), gone = id(src.file("gone.mp4"));
    fs::remove(src.file("gone.mp4"));
    auto last = run({{"clips", {clipOf(basic, 0, 1), clipOf(gone, 0, 1)}}, {"mode", "encode"},
                     {"output", out.file("f.mkv")}, {"vcodec", "libx264"}, {"speed", "fast"}, {"acodec", "none"}});
    EXPECT_EQ(last["state"], "error");
    EXPECT_EQ(last["error"], "clip 2: " + src.file("gone.mp4") + ": No such file or directory") << last.dump();
    // Clips are written as separate files, so the first is complete when the second fails: it is
    // kept and reported with the error.
    EXPECT_EQ(last["outputs"], json({out.file("f_01.mkv")}));
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"f_01.mkv"});
    EXPECT_TRUE(app->waitForLog("export failed after", kPatience));
}

// A trimora whose ffmpeg hangs on any output or segment whose name holds "_02" (recording the
// pid of the hanging process), and is the real ffmpeg otherwise.
class ExportHang : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the event stream first, then the program, and the
    // folders last, so the fake ffmpeg and the outputs are there as long as the program runs.
    TempDir tools, out;
    std::unique_ptr<TrimoraProcess> app;
    std::unique_ptr<EventStream> events;

    void SetUp() override {
        // The patterns match the second of several separate files, such as c_02.mp4, and the
        // second piece of a join. $$ is the shell's pid, and exec keeps it for sleep, so the
        // recorded number is that of the process to be killed. The last line finds the real ffmpeg
        // through PATH; the script itself is passed by its full path, so it does not call itself.
        writeScript(tools.file("ffmpeg"), "#!/bin/sh\n"
                                          "case \"$*\" in *_02.*|*seg_0002*) echo $$ > '" + tools.file("pid") +
                                              "'; exec sleep 120;; esac\n"
                                              "exec ffmpeg \"$@\"\n");
        LaunchOptions o;
        o.args = {"--ffmpeg", tools.file("ffmpeg")};
        app = std::make_unique<TrimoraProcess>(o);
        ASSERT_TRUE(app->started()) << app->stderrText();
        // The stream opens before any export is posted, so the events of a job are received from
        // its first state on.
        events = std::make_unique<EventStream>(app->host(), app->port(), "/api/events",
                                               app->authHeaders());
    }

    std::string start(const json& body) {
        auto r = app->post("/api/export", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? json::parse(r.body)["jobId"].get<std::string>() : "";
    }
    // The fake ffmpeg writes its pid with echo: the file can exist before its line is complete.
    int waitHangingPid() {
        // Gives up after 600 rounds of 50 ms, about 30 s, and returns -1, which the tests reject
        // by asking for a pid above 0.
        for (int i = 0; i < 600; i++) {
            if (fs::exists(tools.file("pid"))) {
                std::string text = readFile(tools.file("pid"));
                if (text.find('\n') != std::string::npos) return std::stoi(text);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    // The limit of 60 s is shorter than the 120 s sleep of the fake ffmpeg, so a cancel that
    // merely waited for the sleep to end would not pass.
    json follow(const std::string& jobId) { return followJob(*events, jobId, nullptr, 60s); }
    // Expects ok to be true, so the job must still be waiting or running when this is called; for
    // an id without such a job the route answers false.
    void cancel(const std::string& jobId) {
        auto r = app->post("/api/job/cancel", json{{"id", jobId}}.dump());
        EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
    }
};

TEST_F(ExportHang, CancelSecondOfThreeSeparateClips) {
    const std::string basic = probeVia(*app, fixtures().basic)["id"];
    auto jobId = start({{"clips", {json{{"src", basic}, {"in", 0}, {"out", 1}}, json{{"src", basic}, {"in", 1}, {"out", 2}},
                                   json{{"src", basic}, {"in", 2}, {"out", 3}}}},
                        {"mode", "copy"}, {"output", out.file("c.mp4")}});
    // A recorded pid means that the second clip has begun and the first file is finished, so the
    // cancel lands at a known point: c_01 is to be kept, c_02 is under way and c_03 has not been
    // started.
    int pid = waitHangingPid();
    ASSERT_GT(pid, 0);

    auto t0 = std::chrono::steady_clock::now();
    cancel(jobId);
    auto last = follow(jobId);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(last["state"], "canceled") << last.dump();
    EXPECT_FALSE(last.contains("error"));
    EXPECT_EQ(last["outputs"], json({out.file("c_01.mp4")}));
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"c_01.mp4"});
    // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
    // was not waited for would still exist, so this also shows that the program has collected it.
    EXPECT_NE(::kill(pid, 0), 0) << "the hanging ffmpeg is gone";
    EXPECT_TRUE(app->waitForLog("export canceled after", kPatience));
}

// Exports posted while one runs wait their turn and run in the order posted; a waiting one
// cancelled never runs; none is lost; a second export to a waiting export's file is refused.
TEST_F(ExportHang, ExportsPostedWhileOneRunsWaitTheirTurn) {
    const std::string basic = probeVia(*app, fixtures().basic)["id"];
    // Two clips are needed here: the second hangs on c_02 and holds the queue while the other
    // exports are posted.
    auto first = start({{"clips", {json{{"src", basic}, {"in", 0}, {"out", 1}}, json{{"src", basic}, {"in", 1}, {"out", 2}}}},
                        {"mode", "copy"}, {"output", out.file("c.mp4")}});
    ASSERT_GT(waitHangingPid(), 0);

    auto body = [&](const std::string& name) {
        // With join set, even a single clip is written under the given name without a number. None
        // of the names q0 to q2 matches the hang patterns, so these exports run through the real
        // ffmpeg.
        return json{{"clips", {json{{"src", basic}, {"in", 0}, {"out", 1}}}}, {"mode", "copy"}, {"join", true},
                    {"output", out.file(name)}};
    };
    std::vector<std::string> waiting;
    for (auto name : {"q0.mp4", "q1.mp4", "q2.mp4"}) {
        auto r = app->post("/api/export", body(name).dump());
        ASSERT_EQ(r.status, 200) << r.body;
        waiting.push_back(json::parse(r.body)["jobId"]);
    }
    // The file q2.mp4 does not exist yet; the refusal rests on the waiting job that will write it.
    // The check reports this as a problem, whereas a file that merely exists is none to it.
    auto clash = app->post("/api/export", body("q2.mp4").dump());
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(json::parse(clash.body)["error"], "an export waiting or running already writes \"" + out.file("q2.mp4") + "\"");
    auto check = json::parse(app->post("/api/export/check", body("q2.mp4").dump()).body);
    EXPECT_EQ(check["ok"], false);
    EXPECT_EQ(check["problems"], json::array({json::parse(clash.body)["error"]}));

    // The waiting export is cancelled before the running one. In the other order the queue would
    // move on and q1 could already be running when its cancel arrives.
    cancel(waiting[1]);
    cancel(first);
    // Every state change of every export, in the order the page hears them.
    std::vector<std::pair<std::string, std::string>> heard;
    std::map<std::string, std::string> last;
    // Reading goes on until the last export in the queue has ended. An id not heard of yet gives
    // an empty state, so the loop starts without any entry.
    while (last[waiting[2]] != "done" && last[waiting[2]] != "error") {
        auto block = events->next(60s);
        ASSERT_TRUE(block) << "the queue stalled";
        auto at = block->find("data: ");
        // Hello and ping blocks and events of other kinds are passed over; only job events carry
        // the JSON read below.
        if (block->rfind("event: job\n", 0) != 0) continue;
        auto j = json::parse(block->substr(at + 6));
        std::string id = j["id"], state = j["state"];
        // A running job sends many events with the same state. Only a change is recorded, so ten
        // progress events leave a single "running" in the list.
        if (last[id] != state) heard.push_back({id, state});
        last[id] = state;
    }
    auto order = [&](const std::string& id, const std::string& state) {
        // Returns the position of a state change, or the length of the list if it was not heard.
        // The lists of states are compared first, so a missing entry is seen there before the
        // positions are used.
        return std::find(heard.begin(), heard.end(), std::pair{id, state}) - heard.begin();
    };
    auto statesOf = [&](const std::string& id) {
        std::vector<std::string> l;
        for (auto& [i, s] : heard)
            if (i == id) l.push_back(s);
        return l;
    };
    EXPECT_EQ(statesOf(waiting[0]), (std::vector<std::string>{"queued", "running", "done"}));
    EXPECT_EQ(statesOf(waiting[1]), (std::vector<std::string>{"queued", "canceled"}));
    EXPECT_EQ(statesOf(waiting[2]), (std::vector<std::string>{"queued", "running", "done"}));
    // The first export has to reach its end before the next one starts, and q0 has to finish
    // before q2 starts: one export at a time, in the order posted.
    EXPECT_LT(order(first, "canceled"), order(waiting[0], "running"));
    EXPECT_LT(order(waiting[0], "done"), order(waiting[2], "running"));
    EXPECT_EQ(filesIn(out.path()), (std::vector<std::string>{"c_01.mp4", "q0.mp4", "q2.mp4"}));

    // Removing: a finished job leaves the list for good, a running one cannot.
    EXPECT_EQ(app->post("/api/job/remove", json{{"id", waiting[1]}}.dump()).body, "{\"ok\":true}\n");
    // The second request finds no such job any more, which shows that the first one took it off
    // the list.
    EXPECT_EQ(app->post("/api/job/remove", json{{"id", waiting[1]}}.dump()).body, "{\"ok\":false}\n");
    auto fresh = openStream(*app);
    // A new stream first repeats the jobs the program still lists and then says hello, so the
    // blocks up to hello are the ones to search for the removed id.
    for (auto block = fresh->next(10s); block && *block != ": hello"; block = fresh->next(10s))
        EXPECT_EQ(block->find(waiting[1]), std::string::npos) << "a removed job is replayed";
}

TEST_F(ExportHang, CancelDuringALosslessJoinLeavesNothing) {
    const std::string basic = probeVia(*app, fixtures().basic)["id"];
    auto jobId = start({{"clips", {json{{"src", basic}, {"in", 0}, {"out", 1}}, json{{"src", basic}, {"in", 1}, {"out", 2}}}},
                        {"mode", "copy"}, {"join", true}, {"output", out.file("j.mp4")}});
    int pid = waitHangingPid();
    ASSERT_GT(pid, 0);
    // The pieces of a join are first cut into a folder inside the output folder. Seeing that entry
    // now gives the empty folder after the cancel its meaning.
    EXPECT_EQ(filesIn(out.path()).size(), 1u) << "the join folder exists while cutting";
    cancel(jobId);
    auto last = follow(jobId);
    EXPECT_EQ(last["state"], "canceled") << last.dump();
    // A join has one output and it was not finished, so the key is left out; separate files that
    // were completed would be listed.
    EXPECT_FALSE(last.contains("outputs"));
    EXPECT_TRUE(filesIn(out.path()).empty());
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ExportHang, CancelDuringASmartExportKeepsFinishedFilesOnly) {
    // Waits up to 20 s, 400 rounds of 50 ms, for the program to report its codecs as ready before
    // the smart export is posted.
    for (int i = 0; i < 400 && !json::parse(app->get("/api/info").body)["codecsReady"].get<bool>(); i++)
        std::this_thread::sleep_for(50ms);
    const std::string basic = probeVia(*app, fixtures().basic)["id"];
    auto jobId = start({{"clips", {json{{"src", basic}, {"in", 0.5}, {"out", 1.5}}, json{{"src", basic}, {"in", 1.5}, {"out", 2.5}}}},
                        {"mode", "smart"}, {"output", out.file("s.mp4")}});
    int pid = waitHangingPid();  // the second file's remux
    ASSERT_GT(pid, 0);
    cancel(jobId);
    auto last = follow(jobId);
    EXPECT_EQ(last["state"], "canceled") << last.dump();
    // The first file was complete before the second one hung, so it survives the cancel, as with
    // separate lossless files.
    EXPECT_EQ(last["outputs"], json({out.file("s_01.mp4")}));
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"s_01.mp4"}) << "no partial file, no piece folder";
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ExportTools, MissingFFmpegIs503) {
    LaunchOptions o;
    o.args = {"--ffmpeg", "/nonexistent/ffmpeg"};
    TrimoraProcess p(o);
    ASSERT_TRUE(p.started()) << p.stderrText();
    // The program starts even without ffmpeg. An empty object has no clips, which would be a 400
    // by itself, so the 503 shows that the missing tools are reported before the request is
    // validated.
    auto r = p.post("/api/export", "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body), json({{"error", "ffmpeg/ffprobe not found"}}));
}

}  // namespace
