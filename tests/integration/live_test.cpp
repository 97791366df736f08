// GET /api/media/{id}/live: sources whose picture the browser decodes but whose container or
// sound it does not are remuxed to fragmented MP4 as they are read, on the source's clock.
#include <filesystem>
#include <fstream>
#include <thread>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/raw_conn.hpp"
#include "support/stream_checks.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// 4 s at 25 fps, a keyframe each second, B-frames (so decode and show times differ).
std::vector<std::string> liveVideo(int seconds = 4) {
    return {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=" + std::to_string(seconds), "-c:v", "libx264",
            "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0"};
}
std::vector<std::string> withSine(std::vector<std::string> a, std::vector<std::string> audio, const std::string& out,
                                  int seconds = 4) {
    std::vector<std::string> s = {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)};
    a.insert(a.begin() + 4, s.begin(), s.end());
    a.insert(a.end(), audio.begin(), audio.end());
    a.push_back(out);
    return a;
}

struct LiveSources {
    TempDir dir;
    std::string ac3Mkv, aacMkv, aacTs, hevcMkv;
    LiveSources() {
        ac3Mkv = dir.file("ac3.mkv");
        aacMkv = dir.file("aac.mkv");
        aacTs = dir.file("aac.ts");
        hevcMkv = dir.file("hevc.mkv");
        runFFmpegFixture(withSine(liveVideo(), {"-c:a", "ac3"}, ac3Mkv));
        runFFmpegFixture({"-i", ac3Mkv, "-c:v", "copy", "-c:a", "aac", aacMkv});
        runFFmpegFixture({"-i", aacMkv, "-c", "copy", aacTs});
        runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=1", "-c:v", "libx265", "-x265-params",
                          "log-level=error", hevcMkv});
    }
};

const LiveSources& liveSources() {
    static LiveSources s;
    return s;
}

std::string saveBody(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << body;
    return path;
}

json packets(const std::string& path, const std::string& stream) {
    return ffprobeJSON({"-select_streams", stream, "-show_entries", "packet=pts_time,flags"}, path)["packets"];
}

// An argument only the remux's ffmpeg runs are given.
constexpr std::string_view kRemuxFlags = "frag_discont";

double num(const json& v) { return std::stod(v.get<std::string>()); }

}  // namespace

TEST(Live, OnlySourcesTheBrowserCannotPlayAsTheyAreGetARemux) {
    const auto& src = liveSources();
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();
    struct Case {
        std::string path;
        json live;  // null: no remux offered
    } cases[] = {
        {src.ac3Mkv, {{"codecs", "avc1.640033,mp4a.40.2"}, {"clockAhead", 10}}},  // sound transcoded
        {src.aacTs, {{"codecs", "avc1.640033,mp4a.40.2"}, {"clockAhead", 10}}},   // container only
        {src.aacMkv, nullptr},                                                    // plays as it is
        {src.hevcMkv, nullptr},                                                   // needs a preview copy
    };
    for (const auto& c : cases) {
        auto m = probeVia(p, c.path);
        ASSERT_TRUE(m.contains("id")) << m.dump();
        EXPECT_EQ(m.value("live", json(nullptr)), c.live) << c.path;
        auto r = p.get("/api/media/" + m["id"].get<std::string>() + "/live");
        EXPECT_EQ(r.status, c.live.is_null() ? 404 : 200) << c.path;
        if (r.status == 200) { EXPECT_EQ(r.header("content-type"), "video/mp4"); }
    }
    EXPECT_EQ(p.get("/api/media/nosuchid/live").status, 404);
    auto id = probeVia(p, src.ac3Mkv)["id"].get<std::string>();
    for (std::string bad : {"x", "-1", "nan"}) EXPECT_EQ(p.get("/api/media/" + id + "/live?from=" + bad).status, 400) << bad;
}

// The remux keeps the source's clock (plus the fixed lead), starts on the keyframe at or before
// the asked time, carries every frame from there, and transcoded sound starts at the asked time.
TEST(Live, FromASeekPointTheFragmentsKeepTheSourcesTimes) {
    const auto& src = liveSources();
    TempDir out;
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();
    auto m = probeVia(p, src.ac3Mkv);
    std::string id = m["id"];
    auto source = packets(src.ac3Mkv, "v:0");
    ASSERT_EQ(source.size(), 100u);
    for (auto [from, keyframe] : {std::pair{0.0, 0}, {2.3, 50}, {3.99, 75}}) {
        auto r = p.get("/api/media/" + id + "/live?from=" + std::to_string(from));
        ASSERT_EQ(r.status, 200) << r.body;
        std::string file = saveBody(out, "from" + std::to_string(keyframe) + ".mp4", r.body);
        EXPECT_EQ(ffmpegReport({"-v", "error", "-xerror", "-i", file, "-f", "null", "-"}), "") << "from " << from;
        auto video = packets(file, "v:0");
        ASSERT_EQ(video.size(), 100u - keyframe) << "from " << from;
        EXPECT_EQ(video[0]["flags"].get<std::string>().front(), 'K');
        for (size_t i = 0; i < video.size(); i++)
            ASSERT_NEAR(num(video[i]["pts_time"]), num(source[keyframe + i]["pts_time"]) + 10, 1e-3) << from << " packet " << i;
        auto audio = packets(file, "a:0");
        ASSERT_GE(audio.size(), 2u);
        // The encoder's priming packet comes first; the sound itself starts at the asked time.
        EXPECT_NEAR(num(audio[1]["pts_time"]), from + 10, 0.001) << "from " << from;
    }
}

TEST(Live, HangingUpEndsTheRemux) {
    TempDir dir;
    // Noise at a high rate: far more than the pipe, the queue and the socket hold, so ffmpeg is
    // still writing when the client stops reading.
    std::string big = dir.file("noise.mkv");
    runFFmpegFixture({"-f", "lavfi", "-i", "nullsrc=size=320x180:rate=25:duration=10,geq=random(1)*255:128:128", "-f", "lavfi",
                      "-i", "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "1", "-c:a", "ac3", big});
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();
    std::string id = probeVia(p, big)["id"];
    {
        RawConn conn(p.port());
        std::string req = "GET /api/media/" + id + "/live HTTP/1.1\r\nHost: " + p.client().hostPort() + "\r\n";
        for (auto& [k, v] : p.authHeaders()) req += k + ": " + v + "\r\n";
        ASSERT_TRUE(conn.send(req + "\r\n"));
        std::string got;
        ASSERT_TRUE(conn.readUntil(got, "moof", 60s)) << got.substr(0, 300);
        EXPECT_NE(got.find("200 OK"), std::string::npos);
        EXPECT_EQ(ffmpegChildren(p.pid(), kRemuxFlags), 1) << "the remux waits for the client";
    }
    for (int i = 0; i < 600 && ffmpegChildren(p.pid(), kRemuxFlags) > 0; i++) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ffmpegChildren(p.pid(), kRemuxFlags), 0) << "the remux outlived its client";

    // The program quitting ends a remux whose client is still connected.
    RawConn conn(p.port());
    std::string req = "GET /api/media/" + id + "/live?from=1 HTTP/1.1\r\nHost: " + p.client().hostPort() + "\r\n";
    for (auto& [k, v] : p.authHeaders()) req += k + ": " + v + "\r\n";
    ASSERT_TRUE(conn.send(req + "\r\n"));
    std::string got;
    ASSERT_TRUE(conn.readUntil(got, "moof", 60s));
    auto pids = ffmpegChildPids(p.pid(), kRemuxFlags);
    ASSERT_EQ(pids.size(), 1u);
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitExit(60s).has_value()) << "the program did not quit";
    // A zombie's command line is empty; a pid used again soon is not running our remux.
    auto running = [&] {
        return readFile("/proc/" + std::to_string(pids[0]) + "/cmdline").find(kRemuxFlags) != std::string::npos;
    };
    for (int i = 0; i < 100 && running(); i++) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running()) << "the remux outlived the program";
}
