// GET /api/thumb: JPEG frames rendered by ffmpeg, at most three at once, cached.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Width and height from a baseline or progressive JPEG's frame header.
std::pair<int, int> jpegSize(const std::string& b) {
    // Starts after the two-byte start-of-image marker and hops from segment to segment. The bound
    // keeps the furthest read, b[i + 8], inside the string.
    for (size_t i = 2; i + 9 < b.size();) {
        // Each segment must begin with 0xFF; if not, the walk has lost its place and gives 0 by 0,
        // which no case expects.
        if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
        unsigned char marker = static_cast<unsigned char>(b[i + 1]);
        // The big-endian length counts its own two bytes but not the marker, so the step at the
        // end of the loop is 2 + len: bytes 00 10 give 16 and move on by 18.
        size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            // One precision byte at i + 4 comes before the sizes, and height is stored ahead of
            // width: 00 78 reads as 120.
            int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
            int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
            return {w, h};
        }
        i += 2 + len;
    }
    return {0, 0};
}

// Renders through the real ffmpeg after a delay read from a file; logs "S"/"E" around each.
struct SlowFFmpeg {
    TempDir dir;
    SlowFFmpeg(const std::string& delay) {
        // The script reads this file on each render.
        writeFile(dir.file("delay"), delay);
        // Only calls with image2pipe among their arguments are logged and delayed; other calls go
        // straight to the real ffmpeg found on PATH. The exit code is saved in rc before the
        // second echo, which would otherwise replace it, so a failed render still looks failed to
        // the server.
        writeScript(dir.file("ffmpeg"), "#!/bin/sh\ncase \"$*\" in *image2pipe*)\n  echo S >> " + dir.file("log") +
                                            "\n  sleep $(cat " + dir.file("delay") + ")\n  ffmpeg \"$@\"\n  rc=$?\n  echo E >> " +
                                            dir.file("log") + "\n  exit $rc;;\nesac\nexec ffmpeg \"$@\"\n");
    }
    std::string path() const { return dir.file("ffmpeg"); }
    std::vector<std::string> log() const {
        auto l = split(readFile(dir.file("log")), "\n");
        // The newline after the last entry leaves an empty piece, which maxConcurrent() would
        // count as an end.
        l.erase(std::remove(l.begin(), l.end(), ""), l.end());
        return l;
    }
    // Counts starts, so a render still sleeping is included; the cancellation test relies on that.
    int renders() const {
        auto l = log();
        return static_cast<int>(std::count(l.begin(), l.end(), "S"));
    }
    // Keeps a running total, +1 for a start and -1 for an end, and returns its peak: S S E S goes
    // 1, 2, 1, 2 and gives 2.
    int maxConcurrent() const {
        int cur = 0, most = 0;
        for (auto& s : log()) most = std::max(most, cur += s == "S" ? 1 : -1);
        return most;
    }
};

// Children of `parent` whose command line mentions `word`.
int countChildren(int parent, const std::string& word) {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (auto* e = readdir(d)) {
        std::string pid = e->d_name;
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        std::string s = readFile("/proc/" + pid + "/stat");
        // The process name stands in parentheses and may itself hold spaces or parentheses, so
        // parsing resumes after the last one: state first, then the parent's pid.
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        // Only direct children count. The script's own ffmpeg carries the same arguments but has
        // the script as its parent, so a render is not counted twice. Zombies have already
        // finished.
        if (ppid != parent || state == "Z") continue;
        // Read through the stream buffer, which survives the ESRCH of a child that exits
        // mid-read (an istreambuf_iterator throws it out of the test).
        std::string c = readFile("/proc/" + pid + "/cmdline");
        if (c.find(word) != std::string::npos) n++;
    }
    closedir(d);
    return n;
}

TEST(Thumbs, RenderCacheAndFailures) {
    SlowFFmpeg ff("0");
    TrimoraProcess p({.args = {"--ffmpeg", ff.path()}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started()) << p.stderrText();
    TempDir d;
    // A private copy, because the file is renamed away later and the shared fixture must stay put.
    copyFile(fixtures().basic, d.file("clip.mp4"));
    std::string id = probeVia(p, d.file("clip.mp4"))["id"];
    std::string rot = probeVia(p, fixtures().rotated)["id"];
    std::string song = probeVia(p, fixtures().audioOnly)["id"];

    struct Case {
        std::string id, query;
        int w, h;
    };
    const std::vector<Case> cases = {
        {id, "t=1.000&h=120", 160, 120},
        {id, "t=1.5&h=91", 120, 90},   // odd heights are lowered
        {id, "t=99&h=5000", 120, 90},  // past the end, and out of range
        {id, "t=-1", 120, 90},
        {rot, "t=0.5&h=160", 120, 160},  // shown upright
    };
    for (auto& c : cases) {
        auto r = p.get("/api/thumb?id=" + c.id + "&" + c.query);
        ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
        EXPECT_EQ(r.header("content-type"), "image/jpeg");
        EXPECT_EQ(r.header("cache-control"), "private, max-age=3600");
        ASSERT_GE(r.body.size(), 4u);
        EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(jpegSize(r.body), std::make_pair(c.w, c.h)) << c.query;
    }
    int rendered = ff.renders();
    // One render per case shows that none of the five was answered from another's cache entry.
    EXPECT_EQ(rendered, 5);

    // Times equal to a millisecond are one frame; a hit runs nothing.
    auto a = p.get("/api/thumb?id=" + id + "&t=1.0004&h=120");
    auto b = p.get("/api/thumb?id=" + id + "&t=0.9996&h=120");
    EXPECT_EQ(a.body, b.body);
    // 1.0004 and 0.9996 both round to 1.000, which the first case already rendered at height 120,
    // so the count stays at five.
    EXPECT_EQ(ff.renders(), rendered);

    for (auto& target : std::vector<std::string>{"/api/thumb?id=000000000000&t=1", "/api/thumb?id=" + song + "&t=1"}) {
        auto r = p.get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "404 page not found\n");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }

    // A failed render is not kept: once the file is back, the same frame renders.
    fs::rename(d.file("clip.mp4"), d.file("away.mp4"));
    // This time and height were not asked for before, so the cache cannot hide the missing file.
    auto failed = p.get("/api/thumb?id=" + id + "&t=2&h=100");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "could not render frame\n");
    EXPECT_EQ(failed.header("content-type"), "text/plain; charset=utf-8");
    fs::rename(d.file("away.mp4"), d.file("clip.mp4"));
    EXPECT_EQ(p.get("/api/thumb?id=" + id + "&t=2&h=100").status, 200);
}

TEST(Thumbs, AtMostThreeRendersAtOnce) {
    SlowFFmpeg ff("0.3");
    TrimoraProcess p({.args = {"--ffmpeg", ff.path()}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started());
    std::string id = probeVia(p, fixtures().basic)["id"];

    std::atomic<bool> running{true};
    std::atomic<int> seen{0};
    std::thread watcher([&] {
        while (running) {
            int n = countChildren(p.pid(), "image2pipe");
            // Only this thread writes seen, so the separate load and store cannot lose an update.
            seen = std::max(seen.load(), n);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 12; i++) {
        clients.emplace_back([&, i] {
            // Steps of 0.2 give twelve different times, 0 to 2.2, so no request can be served from
            // the cache and twelve renders are due.
            auto r = p.get("/api/thumb?id=" + id + "&t=" + std::to_string(i * 0.2) + "&h=90");
            if (r.status == 200 && r.body.substr(0, 2) == "\xFF\xD8") ok++;
        });
    }
    for (auto& c : clients) c.join();
    running = false;
    watcher.join();
    EXPECT_EQ(ok, 12);
    EXPECT_EQ(ff.renders(), 12);
    // Exactly 3 shows both that the limit holds and that it is reached. The process table is
    // sampled every 5 ms and may miss the peak, so below it only has to show 2 or 3.
    EXPECT_EQ(ff.maxConcurrent(), 3);
    EXPECT_LE(seen, 3);
    EXPECT_GE(seen, 2) << "the process table never showed renders side by side";
}

TEST(Thumbs, ACancelledWaiterNeverRenders) {
    SlowFFmpeg ff("1.5");
    TrimoraProcess p({.args = {"--ffmpeg", ff.path()}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started());
    std::string id = probeVia(p, fixtures().basic)["id"];

    std::vector<std::thread> busy;
    for (int i = 0; i < 3; i++)
        busy.emplace_back([&, i] { p.get("/api/thumb?id=" + id + "&t=" + std::to_string(i) + "&h=90"); });
    // Waits up to 2 s for all three renders to have started; only then are the slots known to be
    // full.
    for (int i = 0; i < 200 && ff.renders() < 3; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ff.renders(), 3);

    HttpRequest late;
    late.target = "/api/thumb?id=" + id + "&t=2.5&h=90";
    late.headers = p.authHeaders();
    // Far shorter than the 1.5 s each render sleeps, so the client gives up while still queued and
    // reports status 0.
    late.timeout = 300ms;
    auto r = p.client().send(late);
    EXPECT_EQ(r.status, 0) << "the fourth request must wait for a slot";
    for (auto& t : busy) t.join();
    // The slots are free after the joins. A request still queued would start now and log a fourth
    // S, so it gets half a second to show itself.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ff.renders(), 3);
}

}  // namespace
