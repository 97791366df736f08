// POST /api/snapshot: the frame on screen at a time, found by a counter burned into every
// frame, written full size as PNG under a free name.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"
#include "support/app_suite.hpp"
#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 3 s at 10 fps, each frame a grey level of its own that rises with its number; B-frames and
// a keyframe every 10 frames, lossless so the counter survives.
const std::string& counterVideo() {
    static const std::string path = [] {
        std::string p = fixtures().dir + "/snapshot-counter-v2.mp4";
        if (!fs::exists(p)) {
            std::string tmp = p + ".tmp-" + std::to_string(getpid()) + ".mp4";
            runFFmpegFixture({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=10:d=3,format=yuv420p,geq=lum='40+5*N':cb=128:cr=128",
                              "-c:v", "libx264", "-qp", "0", "-g", "10", "-bf", "2", "-pix_fmt", "yuv420p", tmp});
            fs::rename(tmp, p);
        }
        return p;
    }();
    return path;
}

// The mean grey level of every frame of `path`, decoded from the start without seeking.
std::vector<int> greyLevels(const std::string& path) {
    auto out = command(Context::background(), "ffmpeg",
                       {"-v", "error", "-i", path, "-vf", "scale=1:1:flags=area,format=gray", "-f", "rawvideo", "-"})
                   .output();
    std::vector<int> levels;
    if (out)
        for (char c : *out) levels.push_back(static_cast<unsigned char>(c));
    return levels;
}

// The number of the counter video's frame a PNG shows: the frame of the nearest grey level.
int counterIn(const std::string& png) {
    static const std::vector<int> frames = greyLevels(counterVideo());
    auto level = greyLevels(png);
    if (level.size() != 1 || frames.empty()) return -1;
    int best = 0;
    for (int i = 1; i < static_cast<int>(frames.size()); i++)
        if (std::abs(frames[i] - level[0]) < std::abs(frames[best] - level[0])) best = i;
    return best;
}

std::pair<int, int> sizeOf(const std::string& png) {
    auto out = command(Context::background(), "ffprobe",
                       {"-v", "error", "-show_entries", "stream=width,height", "-of", "json", png})
                   .output();
    if (!out) return {0, 0};
    auto s = json::parse(*out)["streams"][0];
    return {s["width"].get<int>(), s["height"].get<int>()};
}

class SnapshotAPI : public AppSuite {
protected:
    TempDir dir;

    HttpResponse snap(const json& body) { return app->post("/api/snapshot", body.dump()); }
};

TEST_F(SnapshotAPI, FrameOnScreenAtFullSize) {
    const std::string src = dir.file("count.mp4");
    copyFile(counterVideo(), src);
    const std::string id = probeVia(*app, src).value("id", "");
    ASSERT_FALSE(id.empty());

    struct Case {
        double t;
        int frame;
        const char* name;
    } cases[] = {
        {0, 0, "count_00-00-00.000.png"},
        {1.0, 10, "count_00-00-01.000.png"},     // a keyframe
        {1.25, 12, "count_00-00-01.250.png"},    // between frames: the one shown since 1.2
        {1.2999, 13, "count_00-00-01.300.png"},  // rounded on the way: still frame 13
        {2.35, 23, "count_00-00-02.350.png"},    // a B-frame region
        {3.0, 29, "count_00-00-03.000.png"},     // the end shows the last frame
    };
    for (auto& c : cases) {
        auto r = snap({{"id", id}, {"t", c.t}});
        ASSERT_EQ(r.status, 200) << c.t << ": " << r.body;
        const std::string path = json::parse(r.body)["path"];
        EXPECT_EQ(path, dir.file(c.name));
        EXPECT_EQ(counterIn(path), c.frame) << c.t;
        EXPECT_EQ(sizeOf(path), std::make_pair(320, 240));
    }

    // A taken name gets a free one; a chosen path is used as given, with .png added.
    auto second = snap({{"id", id}, {"t", 1.0}});
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(json::parse(second.body)["path"], dir.file("count_00-00-01.000 (2).png"));
    auto chosen = snap({{"id", id}, {"t", 0.5}, {"path", dir.file("mine")}});
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_EQ(json::parse(chosen.body)["path"], dir.file("mine.png"));
    EXPECT_EQ(counterIn(dir.file("mine.png")), 5);
    for (auto& f : filesIn(dir.path())) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

TEST_F(SnapshotAPI, AnamorphicFramesAreShownWidth) {
    const std::string src = dir.file("wide.mp4");
    copyFile(fixtures().anamorphic, src);
    const std::string id = probeVia(*app, src).value("id", "");
    auto r = snap({{"id", id}, {"t", 0.5}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sizeOf(json::parse(r.body)["path"]), std::make_pair(768, 576));
}

TEST_F(SnapshotAPI, Refusals) {
    const std::string id = probeVia(*app, fixtures().basic).value("id", "");
    const std::string audio = probeVia(*app, fixtures().audioOnly).value("id", "");
    struct Case {
        json body;
        int status;
        std::string message;
    } cases[] = {
        {{{"id", "0123456789ab"}, {"t", 1}}, 404, "source video is not loaded"},
        {{{"id", audio}, {"t", 1}}, 400, fs::path(fixtures().audioOnly).filename().string() + " has no video"},
        {{{"id", id}, {"t", -1}}, 400, "invalid time"},
        {{{"id", id}, {"t", 1}, {"path", dir.file("nope/x.png")}}, 400, "the folder does not exist: " + dir.file("nope")},
    };
    for (auto& c : cases) {
        auto r = snap(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"), c.message);
    }
    EXPECT_EQ(snap({{"id", id}, {"t", "soon"}}).status, 400);
}

}  // namespace
