// POST /api/probe against the real program and the real ffprobe.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sends files and malformed requests to the probe endpoint and checks the JSON record or the error
// that comes back. Each test starts a server of its own, so tool paths can differ between them:
// most use the real ffprobe, one points ffmpeg at a path that does not exist, and one puts a
// script in ffprobe's place. That script records its process id, which lets the test watch through
// /proc whether the child ends once the client has left.
std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

// Reads the state letter from the process's stat line, where the name stands in parentheses and
// may itself contain some, so the last ")" is the one to look for. In "812 (ffprobe) S 1" it is at
// 12 and the state at 14. A zombie (Z) counts as gone: it has ended and only waits for its parent
// to collect it.
bool processAlive(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    // No entry under /proc means no such process, and the read then fails.
    if (!std::getline(f, all)) return false;
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

TEST(Probe, FixturesGiveTheirRecords) {
    auto& fx = fixtures();
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();

    int status = 0;
    auto basic = probeVia(p, fx.basic, &status);
    ASSERT_EQ(status, 200) << basic.dump();
    EXPECT_EQ(basic["path"], fx.basic);
    EXPECT_EQ(basic["name"], nameOf(fx.basic));
    EXPECT_EQ(basic["id"].get<std::string>().size(), 12u);
    EXPECT_EQ(basic["size"], fs::file_size(fx.basic));
    EXPECT_NEAR(basic["duration"].get<double>(), 3.0, 0.05);
    EXPECT_EQ(basic["format"], "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(basic["video"]["codec"], "h264");
    EXPECT_EQ(basic["video"]["fps"], 30);
    EXPECT_EQ(basic["video"]["frameRate"], "30/1");
    EXPECT_EQ(basic["video"]["squarePixels"], true);
    EXPECT_EQ(basic["audio"].size(), 1u);
    EXPECT_EQ(basic["audio"][0]["codec"], "aac");
    EXPECT_EQ(basic["audio"][0]["sampleRate"], 48000);
    // Fractional seconds and a zone offset, as RFC 3339 writes them.
    EXPECT_TRUE(std::regex_match(basic["modTime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
        << basic["modTime"];

    // Pixels that are not square show in the display size, and the squarePixels key is left out
    // rather than set to false. A file without sound gives an empty array, not null.
    auto anamorphic = probeVia(p, fx.anamorphic);
    EXPECT_EQ(anamorphic["video"]["displayWidth"], 768);
    EXPECT_EQ(anamorphic["video"]["displayHeight"], 576);
    EXPECT_FALSE(anamorphic["video"].contains("squarePixels"));
    EXPECT_EQ(anamorphic["audio"], nlohmann::json::array());

    // A quarter turn swaps the sides, so the display size is upright, 240 by 320.
    auto rotated = probeVia(p, fx.rotated);
    EXPECT_EQ(rotated["video"]["rotation"], 270);
    EXPECT_EQ(rotated["video"]["displayWidth"], 240);
    EXPECT_EQ(rotated["video"]["displayHeight"], 320);

    auto audio = probeVia(p, fx.audioOnly);
    EXPECT_TRUE(audio["video"].is_null());
    EXPECT_EQ(audio["audio"].size(), 1u);
    EXPECT_GT(audio["duration"].get<double>(), 1.9);

    // A cover picture is listed among the streams with its width, but it does not make the file a
    // video, so "video" stays null.
    auto cover = probeVia(p, fx.audioCover);
    EXPECT_TRUE(cover["video"].is_null()) << cover.dump();
    ASSERT_EQ(cover["streams"].size(), 2u);
    EXPECT_EQ(cover["streams"][1]["width"], 64);

    auto two = probeVia(p, fx.twoAudio);
    ASSERT_EQ(two["audio"].size(), 2u);
    // The index is the stream's place in the whole file, not among the audio streams, so the first
    // one here is 1.
    EXPECT_EQ(two["audio"][0]["index"], 1);
    EXPECT_EQ(two["audio"][1]["index"], 2);

    auto offset = probeVia(p, fx.startOffset);
    EXPECT_NEAR(offset["startTime"].get<double>(), 1.4, 0.01);
}

TEST(Probe, PathFormsGiveOneIdentifier) {
    auto& fx = fixtures();
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto plain = probeVia(p, fx.basic);
    auto spaced = probeVia(p, "  " + fx.basic + " \n");
    // The program runs in the test's working folder.
    auto relative = probeVia(p, fs::relative(fx.basic, fs::current_path()).string());
    auto dotted = probeVia(p, fs::path(fx.basic).parent_path().string() + "/./" + nameOf(fx.basic));
    // Each spelling must lead to the same id and also report the plain absolute path, so that one
    // file is never taken for two sources.
    for (auto* j : {&spaced, &relative, &dotted}) {
        EXPECT_EQ((*j)["id"], plain["id"]) << j->dump();
        EXPECT_EQ((*j)["path"], fx.basic);
    }
}

TEST(Probe, Refusals) {
    auto& fx = fixtures();
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    TempDir d;
    struct Case {
        std::string body;
        std::string error;
    };
    auto body = [](const std::string& path) { return nlohmann::json{{"path", path}}.dump(); };
    // An empty body, broken JSON, a blank path, a path of the wrong type and an absent key all get
    // one message. The later cases have a usable path and fail on what is found there, the last
    // one because a cover picture alone counts as neither video nor audio.
    const std::vector<Case> cases = {
        {"", "missing path"},
        {"{not json", "missing path"},
        {R"({"path": "   "})", "missing path"},
        {R"({"path": 42})", "missing path"},
        {R"({"other": "x"})", "missing path"},
        {body(d.file("missing.mp4")), "file not found: " + d.file("missing.mp4")},
        {body(d.path()), d.path() + " is a folder"},
        {body(fx.notMedia), "ffprobe could not read notes.txt - is it a video file?"},
        {body(fx.coverOnly), nameOf(fx.coverOnly) + " has no video or audio streams"},
    };
    for (auto& c : cases) {
        auto r = p.post("/api/probe", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        // Both sides are compared as parsed JSON, so spacing and escapes in the reply do not
        // matter.
        EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", c.error}})) << c.body;
    }
}

TEST(Probe, WithoutToolsAnswers503) {
    // Only ffmpeg is pointed at a missing file, yet probing is refused too: the server treats the
    // pair as one requirement.
    TrimoraProcess p({.args = {"--ffmpeg", "/nonexistent/ffmpeg"}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started());
    auto r = p.post("/api/probe", nlohmann::json{{"path", fixtures().basic}}.dump());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\":\"ffmpeg/ffprobe not found\"}\n");
}

TEST(Probe, ClientGoingAwayStopsFFprobe) {
    TempDir d;
    // The shell writes its own process id and then uses exec, so sleep goes on under that same id.
    // Without exec, sleep would be a separate child and the test would watch the wrong process.
    writeScript(d.file("ffprobe"), "#!/bin/sh\necho $$ > " + d.file("pid") + "\nexec sleep 300\n");
    TrimoraProcess p({.args = {"--ffprobe", d.file("ffprobe")}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started()) << p.stderrText();

    // send() waits for a reply that does not come, so it runs on its own thread while this one
    // looks for the script's process id.
    std::thread client([&] {
        HttpRequest req;
        req.method = "POST";
        req.target = "/api/probe";
        req.headers = p.authHeaders();
        req.body = nlohmann::json{{"path", fixtures().basic}}.dump();
        req.timeout = 1500ms;  // gives up and closes the connection
        p.client().send(req);
    });
    int pid = 0;
    // Waits up to 300 times 10 ms, about three seconds, for the script to start and write its id.
    for (int i = 0; i < 300 && !pid; i++) {
        std::this_thread::sleep_for(10ms);
        auto text = readFile(d.file("pid"));
        if (!text.empty()) pid = std::stoi(text);
    }
    ASSERT_GT(pid, 0);
    // Seen alive while the client is still waiting, so the later check cannot pass merely because
    // the process never ran.
    EXPECT_TRUE(processAlive(pid));
    client.join();
    bool gone = false;
    // Two seconds is far less than the 300 the script would sleep, so an end within that time
    // means it was stopped.
    for (int i = 0; i < 200 && !gone; i++) {
        std::this_thread::sleep_for(10ms);
        gone = !processAlive(pid);
    }
    EXPECT_TRUE(gone) << "ffprobe still runs after the client left";
}

}  // namespace
