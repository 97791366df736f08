// Timeline files through the routes: melt renders the exported MLT timeline frame for frame
// as the cut itself, every format reads back as the clips it was written from, and bad
// requests are refused before anything is written.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"
#include "support/app_suite.hpp"
#include "support/fixtures.hpp"
#include "support/frame_marks.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 25 fps numbered frames (from `offset`, so two sources tell apart) with a sine; H.264 and AAC.
std::vector<std::string> countedSource(int seconds, int offset) {
    // The arguments end without an output path, so callers can add further options before it. At
    // 25 fps, 4 seconds make 100 frames, and -g 25 allows at most a second between keyframes.
    return {"-f", "lavfi", "-i", fmt::format("testsrc2=s=320x240:r=25:d={}", seconds), "-f", "lavfi", "-i",
            fmt::format("sine=d={}", seconds), "-vf", frameMarkFilter(320, offset),
            "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"};
}

// The app, both source videos and their ids are shared by the whole suite, as encoding and probing
// them once is enough. Only dir is new for each test, so a test can make claims about everything
// in it.
class TimelineAPI : public AppSuite {
protected:
    static inline TempDir* media = nullptr;
    static inline std::string a, b;  // 4 s with a 01:00:00:00 timecode (MOV); 3 s numbered from 1000 (MP4)
    static inline std::string idA, idB;
    TempDir dir;

    static void SetUpTestSuite() {
        // The app must run before the probes at the end, which ask it for the ids that clips use
        // as src.
        startApp();
        media = new TempDir();
        // The space and the umlaut are there for the exports, which have to escape them in file
        // addresses.
        fs::create_directories(media->file("my films/Überfahrt"));
        a = media->file("my films/Überfahrt/take one.mov");
        b = media->file("second.mp4");
        auto argsA = countedSource(4, 0);
        // ffmpeg applies options to the output named after them, so the timecode goes in ahead of
        // the path.
        argsA.insert(argsA.end(), {"-timecode", "01:00:00:00", a});
        runFFmpegFixture(argsA);
        auto argsB = countedSource(3, 1000);
        argsB.push_back(b);
        runFFmpegFixture(argsB);
        idA = probeVia(*app, a).value("id", "");
        idB = probeVia(*app, b).value("id", "");
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
        // This function hides the base class's own, so the base teardown runs only because it is
        // called here.
        AppSuite::TearDownTestSuite();
    }

    // Times fall on whole frames at 25 fps: 0.4 to 1.2 is frames 10 up to 30, 0.2 to 1.0 is 5 up
    // to 25, and 2.0 to 2.6 is 50 up to 65, the end left out each time. The first name holds
    // characters that XML must escape, and the second clip has no name. Call it only after the
    // suite's setup, since it reads the ids.
    static json cut() {
        return json::array({{{"src", idA}, {"in", 0.4}, {"out", 1.2}, {"name", "Opening & <more>"}},
                            {{"src", idB}, {"in", 0.2}, {"out", 1.0}},
                            {{"src", idA}, {"in", 2.0}, {"out", 2.6}, {"name", "Ende"}}});
    }

    HttpResponse exportTimeline(const json& body) { return app->post("/api/timeline/export", body.dump()); }
    HttpResponse importTimeline(const std::string& path) {
        return app->post("/api/timeline/import", json{{"path", path}}.dump());
    }
    // An error reply without an error field reads as "?", which matches none of the expected
    // texts.
    static std::string errorOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false).value("error", "?"); }
};

TEST_F(TimelineAPI, MeltRendersTheMltTimelineAsTheCut) {
    ASSERT_FALSE(idA.empty());
    ASSERT_FALSE(idB.empty());
    auto r = exportTimeline({{"format", "mlt"}, {"clips", cut()}, {"path", dir.file("cut")}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string path = json::parse(r.body)["path"];
    EXPECT_EQ(path, dir.file("cut.mlt"));

    // FFV1 is lossless, so the frame numbers drawn into the picture come through melt's encode
    // unharmed. Audio is left out, as only frames are compared.
    const std::string out = dir.file("melt.mkv");
    auto run = command(Context::background(), "melt",
                       {"-quiet", path, "-consumer", "avformat:" + out, "vcodec=ffv1", "an=1"})
                   .run();
    // A run that could not be carried out and a melt that ended with an error are told apart: the
    // first has its own message, the second shows the tail of stderr.
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->exitCode, 0) << run->errTail;

    // The same cut taken from ffmpeg's own decode of each source.
    const auto framesA = readFrameMarks(a), framesB = readFrameMarks(b);
    ASSERT_EQ(framesA.size(), 100u);
    ASSERT_EQ(framesB.size(), 75u);
    // Ranges exclude their end, so the three clips give 20, 20 and 15 frames, 55 in all. One frame
    // too many or too few at any cut changes the list.
    std::vector<int> want(framesA.begin() + 10, framesA.begin() + 30);
    want.insert(want.end(), framesB.begin() + 5, framesB.begin() + 25);
    want.insert(want.end(), framesA.begin() + 50, framesA.begin() + 65);
    EXPECT_EQ(readFrameMarks(out), want);
    // The expected list comes from the same reader as the result, so these two fixed values guard
    // against a reader that is wrong in both. Index 20 is the first frame of the second clip:
    // frame 5 of a source numbered from 1000.
    EXPECT_EQ(want.front(), 10);
    EXPECT_EQ(want[20], 1005);
}

// Exports the same cut in each format and imports the file again. An empty problems list is part
// of the demand, so a format may not drop something and merely report it.
TEST_F(TimelineAPI, EveryFormatImportsAsTheClipsExported) {
    for (const char* format : {"fcpxml", "xmeml", "mlt", "edl", "otio"}) {
        SCOPED_TRACE(format);
        auto r = exportTimeline({{"format", format}, {"clips", cut()}, {"path", dir.file(std::string("round ") + format)}});
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string path = json::parse(r.body)["path"];
        auto back = importTimeline(path);
        ASSERT_EQ(back.status, 200) << back.body;
        json j = json::parse(back.body);
        EXPECT_EQ(j["format"], format);
        EXPECT_EQ(j["problems"], json::array());
        ASSERT_EQ(j["clips"].size(), 3u) << back.body;
        const json want = cut();
        for (size_t i = 0; i < 3; i++) {
            const json& c = j["clips"][i];
            // An EDL names only the file; the server finds the source it probed by that.
            EXPECT_EQ(c["path"], want[i]["src"] == idA ? a : b);
            // Such a tight tolerance works because the cut lies on whole frames; a time between
            // frames could come back moved to one.
            EXPECT_NEAR(c["in"].get<double>(), want[i]["in"].get<double>(), 1e-9);
            EXPECT_NEAR(c["out"].get<double>(), want[i]["out"].get<double>(), 1e-9);
            // For the second clip both sides fall back to an empty string, so a name made up on
            // export or import fails here.
            EXPECT_EQ(c.value("name", ""), want[i].value("name", ""));
        }
    }
    // The FCPXML asset counts from the source's start timecode.
    const std::string fcp = readFile(dir.file("round fcpxml.fcpxml"));
    // 01:00:00:00 is one hour, 3600 seconds. The file read here got its name in the loop, from
    // "round fcpxml" plus the added extension.
    EXPECT_NE(fcp.find("start=\"3600s\""), std::string::npos) << fcp;
    EXPECT_NE(fcp.find("<fcpxml version=\"1.10\">"), std::string::npos);
    EXPECT_NE(fcp.find("file://" + std::string(a[0] == '/' ? "" : "/")), std::string::npos);
    // A space becomes %20, and Ü becomes %C3%9C, its two UTF-8 bytes.
    EXPECT_NE(fcp.find("my%20films/%C3%9Cberfahrt/take%20one.mov"), std::string::npos) << fcp;
}

TEST_F(TimelineAPI, RefusesBadRequestsAndWritesNothing) {
    // The error is a piece of text the reply must contain, not the whole message. The clip from 1
    // to 1.01 lasts 0.01 s, under the 0.04 s of one frame at 25 fps.
    struct Case {
        json body;
        const char* error;
    } cases[] = {
        {{{"format", "aaf"}, {"clips", cut()}, {"path", dir.file("x")}}, "unknown timeline format"},
        {{{"format", "fcpxml"}, {"version", "1.8"}, {"clips", cut()}, {"path", dir.file("x")}}, "unsupported FCPXML version"},
        {{{"format", "otio"}, {"clips", cut()}, {"path", ""}}, "missing path"},
        {{{"format", "otio"}, {"clips", cut()}, {"path", dir.file("x\ny")}}, "path"},
        {{{"format", "otio"}, {"clips", cut()}, {"path", dir.file("no/such/folder/x")}}, "the folder does not exist"},
        {{{"format", "otio"}, {"clips", cut()}, {"path", dir.path()}}, "is a folder"},
        {{{"format", "otio"}, {"clips", json::array()}, {"path", dir.file("x")}}, "no clips"},
        {{{"format", "otio"}, {"clips", {{{"src", "nope"}, {"in", 0}, {"out", 1}}}}, {"path", dir.file("x")}}, "not loaded"},
        {{{"format", "otio"}, {"clips", {{{"src", idA}, {"in", 1}, {"out", 1.01}}}}, {"path", dir.file("x")}}, "shorter than one frame"},
        {{{"format", "otio"}, {"clips", "all"}, {"path", dir.file("x")}}, "invalid request"},
    };
    for (auto& c : cases) {
        auto r = exportTimeline(c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_NE(errorOf(r).find(c.error), std::string::npos) << errorOf(r);
    }
    // A name that is a source video's gets the format's extension, never overwriting it.
    auto r = exportTimeline({{"format", "otio"}, {"clips", cut()}, {"path", b}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The extension is added after .mp4 and does not replace it, so the result is second.mp4.otio
    // beside the untouched video.
    EXPECT_EQ(json::parse(r.body)["path"], b + ".otio");
    // This file landed in the folder the whole suite shares, so it is removed by hand.
    fs::remove(b + ".otio");
    // Covers all the refusals above at once, as each path they could have written to lies in dir.
    // It has to come before notes.txt is created there.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    EXPECT_EQ(importTimeline(dir.file("missing.fcpxml")).status, 404);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // server opens the file.
    std::ofstream(dir.file("notes.txt")) << "hello";
    auto bad = importTimeline(dir.file("notes.txt"));
    // A file that exists but cannot be read as a timeline is a bad request, while a missing one is
    // 404.
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(errorOf(bad).find("not a timeline"), std::string::npos) << errorOf(bad);
}

}  // namespace
