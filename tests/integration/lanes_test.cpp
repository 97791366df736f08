// GET /api/waveform and GET /api/filmstrip: made once by a job, then served from the cache.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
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

// The finished product: the first request starts a job (202), whose end is awaited.
HttpResponse made(const TrimoraProcess& p, EventStream& events, const std::string& target, json* job = nullptr) {
    auto r = p.get(target);
    // A product already in the cache, or a refusal, goes straight back to the caller, and job is
    // then left untouched.
    if (r.status != 202) return r;
    std::string jobId = json::parse(r.body)["jobId"];
    auto last = followJob(events, jobId);
    EXPECT_EQ(last["state"], "done") << target << " " << last.dump();
    if (job) *job = last;
    return p.get(target);
}

// The endpoints know a source only by the id its probe returns, so each server has to probe a file
// before it is asked about it.
std::string id(const TrimoraProcess& p, const std::string& path) { return probeVia(p, path)["id"]; }

// Waits up to a minute (1200 times 50 ms) for the scan to end. Null comes back on a timeout, so a
// comparison with real times fails.
json keyframesOf(const TrimoraProcess& p, const std::string& id) {
    for (int i = 0; i < 1200; i++) {
        auto j = json::parse(p.get("/api/keyframes?id=" + id).body);
        if (j["status"] != "pending") return j["times"];
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

// Width and height from a JPEG's frame header.
std::pair<int, int> jpegSize(const std::string& b) {
    // Starts after the two-byte start marker and hops from segment to segment. The highest byte
    // read is i + 8, which the loop condition keeps inside the string.
    for (size_t i = 2; i + 9 < b.size();) {
        if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
        auto marker = static_cast<unsigned char>(b[i + 1]);
        // Big-endian length. Without the casts, a byte above 0x7F would turn negative where char
        // is signed and spoil the sum.
        auto len = static_cast<unsigned char>(b[i + 2]) << 8 | static_cast<unsigned char>(b[i + 3]);
        // C0 is a baseline frame and C2 a progressive one. After marker and length come one byte
        // of precision, then the height, then the width, so the pair is filled from the later
        // bytes first.
        if (marker == 0xC0 || marker == 0xC2)
            return {static_cast<unsigned char>(b[i + 7]) << 8 | static_cast<unsigned char>(b[i + 8]),
                    static_cast<unsigned char>(b[i + 5]) << 8 | static_cast<unsigned char>(b[i + 6])};
        // The length counts its own two bytes but not the two of the marker, hence the extra 2.
        i += 2 + len;
    }
    return {0, 0};
}

// Silence, then a 0.8 tone burst from 1 s to 2 s of the audio, which starts 0.5 s into the
// source: the burst covers 1.5 s to 2.5 s of the timeline (100 windows a second).
void expectBurstInPlace(const std::string& peaks) {
    // Two bytes a window: 3.5 s at 100 windows a second is about 350 windows, with some room for
    // audio that ends a little early or late.
    ASSERT_GE(peaks.size(), 2u * 340);
    EXPECT_LE(peaks.size(), 2u * 352);
    // Window i is a signed low byte at 2i followed by a signed high byte at 2i + 1.
    auto lo = [&](size_t i) { return static_cast<int>(static_cast<signed char>(peaks[2 * i])); };
    auto hi = [&](size_t i) { return static_cast<int>(static_cast<signed char>(peaks[2 * i + 1])); };
    // A few windows either side of an edge may ring from the resampler.
    for (size_t i = 0; i < peaks.size() / 2; i++) {
        // The edges at 1.5 s and 2.5 s are windows 150 and 250; three windows on each side of them
        // are not judged.
        if (i >= 147 && i <= 153) continue;
        if (i >= 247 && i <= 253) continue;
        bool loud = i > 150 && i < 250;
        if (loud) {
            // 0.8 of 127 is 101.6, so about 102. A 10 ms window holds more than four cycles of 440
            // Hz, so every loud window reaches both the top and the bottom of the wave.
            EXPECT_NEAR(hi(i), 102, 6) << "window " << i;
            EXPECT_NEAR(lo(i), -102, 6) << "window " << i;
        } else {
            EXPECT_LE(std::max(hi(i), -lo(i)), 2) << "window " << i;
        }
    }
}

// Three seconds of audio, silent but for the second between 1 and 2. The inner quotes keep the
// commas from ending the filter. Both users of it must delay it by half a second, or
// expectBurstInPlace looks in the wrong windows.
const char* burstTone = "aevalsrc='if(between(t,1,2),0.8*sin(2*PI*440*t),0)':s=44100:d=3";

TEST(Waveform, LateAudioOfAnMpegTsStaysInPlace) {
    // The file starts with its video at 1.4 s; ffmpeg reading the audio alone would count from
    // the audio's own start and slide the burst half a second early.
    TempDir d;
    const std::string src = d.file("burst.ts");
    runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=3.5", "-itsoffset", "0.5", "-f", "lavfi", "-i",
                      burstTone, "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                      "-b:a", "192k", "-muxdelay", "0", "-muxpreload", "0", "-output_ts_offset", "1.4", src});
    TempDir home;
    TrimoraProcess p({.args = {}, .env = {}, .home = home.path()});
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    auto r = made(p, *events, "/api/waveform?id=" + id(p, src));
    ASSERT_EQ(r.status, 200) << r.body;
    expectBurstInPlace(r.body);
}

TEST(Waveform, PeaksLandInTheirWindows) {
    TempDir d;
    const std::string src = d.file("burst.mkv");
    // Here the half second is real silence that adelay puts in front, and the sound is plain PCM,
    // so the windows are checked without the timestamp offset and the lossy codec of the MPEG-TS
    // case.
    runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=3.5", "-f", "lavfi", "-i", burstTone,
                      "-filter_complex", "[1:a]adelay=500:all=1[a]", "-map", "0:v", "-map", "[a]", "-c:v", "libx264",
                      "-preset", "ultrafast", "-c:a", "pcm_s16le", src});
    // The home belongs to the test and not to one server, so p and q can share a cache. Declared
    // before both, it is destroyed after them.
    TempDir home;
    TrimoraProcess p({.args = {}, .env = {}, .home = home.path()});
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    std::string sid = id(p, src);
    json job;
    auto r = made(p, *events, "/api/waveform?id=" + sid, &job);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(job["kind"], "waveform");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("x-peaks-per-second"), "100");
    expectBurstInPlace(r.body);

    // Later requests read the cache, also after a restart.
    auto again = p.get("/api/waveform?id=" + sid);
    // A direct 200, without going through made(), means that no new job was needed.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, r.body);
    auto files = filesIn(home.path() + "/.cache/trimora/waveforms");
    ASSERT_EQ(files.size(), 1u);
    // Twenty characters stand before the suffix for the first audio stream; a change to how cache
    // files are named has to be followed here.
    EXPECT_EQ(files[0].size(), 20u + std::string("-a0.peaks").size());
    TrimoraProcess q({.args = {}, .env = {}, .home = home.path()});
    ASSERT_TRUE(q.started());
    // q has probed nothing yet, so it must arrive at the same cache file from its own probe of
    // src.
    auto restarted = q.get("/api/waveform?id=" + id(q, src));
    EXPECT_EQ(restarted.status, 200);
    EXPECT_EQ(restarted.body, r.body);
}

TEST(Waveform, StreamChoiceAndRefusals) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    std::string two = id(p, fixtures().twoAudio);
    auto first = made(p, *events, "/api/waveform?id=" + two);
    // Streams are counted from 0 among the audio streams, so 1 is the second one, and the 2
    // refused below is one past the end.
    auto second = made(p, *events, "/api/waveform?id=" + two + "&stream=1");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(first.body.size(), second.body.size());
    EXPECT_NE(first.body, second.body) << "each stream has peaks of its own";
    EXPECT_EQ(made(p, *events, "/api/waveform?id=" + id(p, fixtures().audioOnly)).status, 200);

    struct Case {
        std::string target;
        std::string error;
    };
    std::string video = id(p, fixtures().anamorphic);
    for (const Case& c : std::vector<Case>{{"/api/waveform?id=0123456789ab", "unknown source"},
                                           {"/api/waveform", "unknown source"},
                                           {"/api/waveform?id=" + video, "this source has no sound"},
                                           {"/api/waveform?id=" + two + "&stream=2", "no such audio stream"},
                                           {"/api/waveform?id=" + two + "&stream=-1", "no such audio stream"},
                                           {"/api/waveform?id=" + two + "&stream=x", "no such audio stream"}}) {
        auto r = p.get(c.target);
        EXPECT_EQ(r.status, 404) << c.target;
        EXPECT_EQ(json::parse(r.body), (json{{"error", c.error}})) << c.target;
    }
}

TEST(Filmstrip, TilesAreTheKeyframesAtDisplaySize) {
    TempDir home;
    TrimoraProcess p({.args = {}, .env = {}, .home = home.path()});
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    struct Case {
        std::string path;
        std::string h;
        // The size of one tile, not of the sprite. Without h a tile is 48 high; h=91 comes out as
        // 90, and the width follows the displayed shape: 90 * 320 / 240 = 120. The turned source
        // is 240x320 on display, so 64 high gives 48 wide.
        int width, height;
    };
    // 320x240; 720x576 shown as 768x576; 320x240 turned to stand upright.
    for (const Case& c : std::vector<Case>{{fixtures().basic, "", 64, 48},
                                           {fixtures().basic, "&h=91", 120, 90},
                                           {fixtures().anamorphic, "&h=48", 64, 48},
                                           {fixtures().rotated, "&h=64", 48, 64},
                                           {fixtures().startOffset, "&h=48", 64, 48}}) {
        std::string sid = id(p, c.path);
        std::string target = "/api/filmstrip?id=" + sid + c.h;
        json job;
        // Asking for the index starts the job, and that same job writes the sprite, which is why
        // the plain request below must answer 200 at once.
        auto index = made(p, *events, target + "&index=1", &job);
        ASSERT_EQ(index.status, 200) << c.path << " " << index.body;
        EXPECT_EQ(job["kind"], "filmstrip");
        EXPECT_EQ(index.header("content-type"), "application/json");
        auto j = json::parse(index.body);
        json kfs = keyframesOf(p, sid);
        EXPECT_EQ(j["times"], kfs) << c.path;
        EXPECT_EQ(j["width"], c.width) << c.path;
        EXPECT_EQ(j["height"], c.height) << c.path;
        EXPECT_EQ(j["columns"], kfs.size()) << c.path;

        auto sprite = p.get(target);
        ASSERT_EQ(sprite.status, 200) << "made with the index";
        EXPECT_EQ(sprite.header("content-type"), "image/jpeg");
        // These sources have few keyframes, so all tiles stand in one row: three keyframes at
        // 64x48 make a sprite of 192x48.
        EXPECT_EQ(jpegSize(sprite.body), std::make_pair(c.width * static_cast<int>(kfs.size()), c.height)) << c.path;
    }
    // Five cases with two files each: the same source at two heights is kept twice.
    EXPECT_EQ(filesIn(home.path() + "/.cache/trimora/filmstrips").size(), 10u) << "a sprite and an index each";
}

TEST(Filmstrip, DenseKeyframesThinnedToAboutOnePercent) {
    TempDir d;
    const std::string src = d.file("intra.mp4");
    // -g 1 makes every frame a keyframe: 10 a second for 20 s gives 200, one every 0.1 s.
    runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=20", "-c:v", "libx264", "-preset", "ultrafast",
                      "-g", "1", src});
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    std::string sid = id(p, src);
    auto r = made(p, *events, "/api/filmstrip?id=" + sid + "&index=1");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    auto times = j["times"].get<std::vector<double>>();
    auto kfs = keyframesOf(p, sid).get<std::vector<double>>();
    ASSERT_EQ(kfs.size(), 200u);
    // One percent of 20 s is 0.2 s, so about every second keyframe stays, near 100 of the 200.
    EXPECT_GE(times.size(), 95u);
    EXPECT_LE(times.size(), 101u);
    for (size_t i = 0; i < times.size(); i++) {
        EXPECT_TRUE(std::find(kfs.begin(), kfs.end(), times[i]) != kfs.end()) << times[i] << " is no keyframe";
        if (i > 0) {
            // Just under 0.2, so that rounding in the times does not fail a correct gap.
            EXPECT_GE(times[i] - times[i - 1], 0.199);
        }
    }
    EXPECT_EQ(j["columns"], 10);
    auto sprite = p.get("/api/filmstrip?id=" + sid);
    // Rows are rounded up: 100 tiles give (100 + 9) / 10 = 10 rows, 101 give 11. At 48 high a
    // 160x90 picture is 85.3 wide, which becomes 86.
    EXPECT_EQ(jpegSize(sprite.body), std::make_pair(10 * 86, 48 * static_cast<int>((times.size() + 9) / 10)));
}

TEST(Filmstrip, WithoutAKeyframeIndexTheFramesChooseThemselves) {
    TempDir d;
    // Only the packet scan fails; every other call goes on to the real ffprobe, so the source
    // still gets its id.
    writeScript(d.file("ffprobe"), "#!/bin/sh\ncase \"$*\" in *packet=*) echo 'scan exploded' >&2; exit 1;;\nesac\n"
                                   "exec ffprobe \"$@\"\n");
    TrimoraProcess p({.args = {"--ffprobe", d.file("ffprobe")}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started()) << p.stderrText();
    auto events = openStream(p);
    std::string sid = id(p, fixtures().basic);
    auto r = made(p, *events, "/api/filmstrip?id=" + sid + "&index=1");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["times"], (json{0.0, 1.0, 2.0}));
    // With no index to count tiles from, the grid has its full 10 columns, where the same source
    // gets 3 when its keyframes are known.
    EXPECT_EQ(j["columns"], 10);
    // Room for every tile the rule could pass; the unused ones stay black.
    auto [w, h] = jpegSize(p.get("/api/filmstrip?id=" + sid).body);
    // Ten columns of 64.
    EXPECT_EQ(w, 640);
    // h / 48 rows of ten tiles must hold at least 101, which takes 11 rows, or 528 pixels.
    EXPECT_GE(h * 10, 101 * 48);
}

TEST(Filmstrip, Refusals) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string audio = id(p, fixtures().audioOnly);
    for (auto [target, error] : std::vector<std::pair<std::string, std::string>>{
             {"/api/filmstrip?id=0123456789ab", "unknown source"},
             {"/api/filmstrip?id=" + audio, "this source has no video"},
             {"/api/filmstrip?id=" + audio + "&index=1", "this source has no video"}}) {
        auto r = p.get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(json::parse(r.body), (json{{"error", error}})) << target;
    }
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but was
// not yet reaped still counts, so callers have to poll.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// A decode that never ends (its pid written down) stands in for a long source.
TEST(Lanes, OneJobPerSourceAndCancelLeavesNothing) {
    TempDir d;
    // $$ is the shell's own pid and exec keeps it, so the number written down is that of the
    // sleep. The two patterns pick out the waveform and filmstrip decodes; other calls reach the
    // real ffmpeg.
    writeScript(d.file("ffmpeg"), "#!/bin/sh\ncase \"$*\" in\n"
                                  "  *s16le*) echo $$ > " + d.file("waveform.pid") + "; exec sleep 600;;\n"
                                  "  *framecrc*) echo $$ > " + d.file("filmstrip.pid") + "; exec sleep 600;;\n"
                                  "esac\nexec ffmpeg \"$@\"\n");
    TrimoraProcess p({.args = {"--ffmpeg", d.file("ffmpeg")}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started()) << p.stderrText();
    auto events = openStream(p);
    std::string sid = id(p, fixtures().basic);
    for (std::string kind : {"waveform", "filmstrip"}) {
        std::string target = "/api/" + kind + "?id=" + sid;
        auto first = p.get(target);
        ASSERT_EQ(first.status, 202) << first.body;
        std::string jobId = json::parse(first.body)["jobId"];
        // Any variant of the product joins the running decode.
        for (std::string other : {target, target + (kind == "waveform" ? "&stream=0" : "&h=90&index=1")}) {
            auto again = p.get(other);
            EXPECT_EQ(again.status, 202) << other;
            EXPECT_EQ(json::parse(again.body)["jobId"], jobId) << other;
        }
        std::string pidFile = d.file(kind + ".pid");
        // The 202 can arrive before the decode has started, so the pid is awaited for up to a
        // minute. Cancelling earlier would prove nothing about a running process.
        for (int i = 0; i < 1200 && readFile(pidFile).empty(); i++) std::this_thread::sleep_for(50ms);
        int pid = std::atoi(readFile(pidFile).c_str());
        ASSERT_GT(pid, 0) << kind << " never started its decode";

        EXPECT_EQ(p.post("/api/job/cancel", json{{"id", jobId}}.dump()).body, "{\"ok\":true}\n");
        EXPECT_EQ(followJob(*events, jobId)["state"], "canceled");
        // Gives the process up to 10 seconds to disappear after the job has reported its end.
        for (int i = 0; i < 200 && alive(pid); i++) std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(alive(pid)) << kind << " decode outlived its job";
        EXPECT_TRUE(filesIn(p.home() + "/.cache/trimora/" + kind + "s").empty()) << kind;
    }
}

// The script below appends one line for each decode it is started for, so this is the number of
// decodes begun so far.
size_t linesIn(const std::string& path) {
    auto text = readFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Lanes, TwoDecodesAtATimeAndWaitersCanGiveUp) {
    TempDir d;
    writeScript(d.file("ffmpeg"), "#!/bin/sh\ncase \"$*\" in\n"
                                  "  *s16le*) echo started >> " + d.file("starts") + "; exec sleep 600;;\n"
                                  "esac\nexec ffmpeg \"$@\"\n");
    TrimoraProcess p({.args = {"--ffmpeg", d.file("ffmpeg")}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started()) << p.stderrText();
    auto events = openStream(p);
    std::vector<std::string> jobs;
    // Four different sources, because a second request for the same one would join its job instead
    // of needing a slot.
    for (auto* path : {&fixtures().basic, &fixtures().rotated, &fixtures().twoAudio, &fixtures().audioOnly}) {
        auto r = p.get("/api/waveform?id=" + id(p, *path));
        ASSERT_EQ(r.status, 202) << r.body;
        jobs.push_back(json::parse(r.body)["jobId"]);
    }
    // The jobs that got a slot say so in their step.
    std::set<std::string> running;
    // Reads events until two different jobs have reported the step; the set ignores repeats from
    // one job. The 120 s limit applies to each event, not to the whole loop.
    while (running.size() < 2) {
        auto block = events->next(120s);
        ASSERT_TRUE(block.has_value()) << "fewer than two decodes started";
        auto at = block->find("data: ");
        // Other kinds of event, and blocks without data, are skipped. The 6 below is the length of
        // "data: ".
        if (block->rfind("event: job\n", 0) != 0 || at == std::string::npos) continue;
        auto j = json::parse(block->substr(at + 6));
        if (j.value("step", "") == "Reading the sound") running.insert(j["id"].get<std::string>());
    }
    // The step and the script's line come from different processes, so both lines are awaited
    // before the counts below are compared with 2.
    for (int i = 0; i < 1200 && linesIn(d.file("starts")) < 2; i++) std::this_thread::sleep_for(50ms);
    std::vector<std::string> waiting;
    for (auto& j : jobs)
        if (!running.contains(j)) waiting.push_back(j);
    ASSERT_EQ(waiting.size(), 2u);

    // A waiting job is cancelled without ever starting; a running one gives its slot to the
    // last waiter.
    p.post("/api/job/cancel", json{{"id", waiting[0]}}.dump());
    EXPECT_EQ(followJob(*events, waiting[0])["state"], "canceled");
    // Still two: the cancelled job never began, and the other waiter cannot move up while both
    // slots are taken.
    EXPECT_EQ(linesIn(d.file("starts")), 2u);
    p.post("/api/job/cancel", json{{"id", *running.begin()}}.dump());
    EXPECT_EQ(followJob(*events, *running.begin())["state"], "canceled");
    for (int i = 0; i < 1200 && linesIn(d.file("starts")) < 3; i++) std::this_thread::sleep_for(50ms);
    // The third start can only be the remaining waiter, now in the slot that was given up.
    EXPECT_EQ(linesIn(d.file("starts")), 3u);
    // Ends the decodes that still sleep. Jobs that are already over are asked again, and their
    // replies are ignored.
    for (auto& j : jobs) p.post("/api/job/cancel", json{{"id", j}}.dump());
}

}  // namespace
