// Turned clips: copies record the turn in the header (MP4/MOV display matrix, Matroska ROTATE
// tag) with the picture untouched; re-encodes and GIFs turn the picture itself.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/export_suite.hpp"
#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/stream_checks.hpp"

using namespace testing_support;
using nlohmann::json;

namespace {

json videoStream(const std::string& path) {
    auto s = ffprobeJSON({"-select_streams", "v:0", "-show_entries", "stream=width,height:stream_tags:stream_side_data=rotation"},
                         path)
                 .value("streams", json::array());
    return s.empty() ? json::object() : s[0];
}

// The display matrix's rotation as ffprobe reports it (counter-clockwise), 0 without one.
int matrixRotation(const json& stream) {
    for (auto& sd : stream.value("side_data_list", json::array()))
        if (sd.contains("rotation")) return sd["rotation"].get<int>();
    return 0;
}

// How alike the first frame of `path` is to the source's first frame turned by `turn` (PSNR, dB).
double likeTurned(const std::string& path, const std::string& source, const std::string& turn) {
    const std::string text = ffmpegReport({"-i", path, "-i", source, "-filter_complex",
                                           "[1:v]" + turn + ",trim=end_frame=1[b];[0:v]trim=end_frame=1[a];[a][b]psnr",
                                           "-f", "null", "-"});
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(average:([0-9.]+|inf))"))) return -1;
    return m[1] == "inf" ? 100 : std::stod(m[1]);
}

class RotateExports : public ExportSuite {
protected:
    json clip(const std::string& path, double in, double out, int rotate) {
        return {{"src", probeVia(*app, path).value("id", "")}, {"in", in}, {"out", out}, {"rotate", rotate}};
    }
    json run(const json& body) {
        auto last = runExport(body);
        EXPECT_EQ(last.value("state", ""), "done") << last.dump();
        return last;
    }
};

TEST_F(RotateExports, CopiesRecordTheTurn) {
    const std::string basic = fixtures().basic, rotated = fixtures().rotated;  // rotated: already a quarter turn clockwise
    struct Case {
        const char* name;
        json body;
        int matrix;          // ffprobe's rotation of the output
        std::string rotateTag;  // Matroska's ROTATE tag
    } cases[] = {
        {"copy.mp4", {{"mode", "copy"}, {"clips", {clip(basic, 0, 1, 90)}}}, -90, ""},
        {"copy.mov", {{"mode", "copy"}, {"clips", {clip(basic, 0, 1, 180)}}}, 180, ""},
        // The source's own quarter turn and the clip's make a half turn; undoing it leaves none.
        {"both.mp4", {{"mode", "copy"}, {"clips", {clip(rotated, 0, 1, 90)}}}, 180, ""},
        {"undone.mp4", {{"mode", "copy"}, {"clips", {clip(rotated, 0, 1, 270)}}}, 0, ""},
        {"copy.mkv", {{"mode", "copy"}, {"clips", {clip(basic, 0, 1, 270)}}}, 0, "270"},
        {"joined.mp4", {{"mode", "copy"}, {"clips", {clip(basic, 0, 1, 90), clip(basic, 2, 3, 90)}}}, -90, ""},
        {"smart.mp4", {{"mode", "smart"}, {"clips", {clip(basic, 0.5, 2.5, 90)}}}, -90, ""},
        {"smart.mkv", {{"mode", "smart"}, {"clips", {clip(basic, 0.5, 2.5, 90)}}}, 0, "90"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = c.body;
        body.update({{"join", true}, {"output", out.file(c.name)}});
        run(body);
        auto v = videoStream(out.file(c.name));
        EXPECT_EQ(std::abs(matrixRotation(v)) == 180 ? 180 : matrixRotation(v), c.matrix) << v.dump();
        EXPECT_EQ(v.value("tags", json::object()).value("ROTATE", ""), c.rotateTag) << v.dump();
        // The picture itself is stored as the source's.
        EXPECT_EQ(v.value("width", 0), 320);
    }
}

TEST_F(RotateExports, EncodesTurnThePicture) {
    const std::string basic = fixtures().basic;
    struct Case {
        const char* name;
        json body;
        std::string turn;  // the filter that turns the source's frame like the output's
        int width, height;
    } cases[] = {
        {"encoded.mp4", {{"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "ultrafast"}, {"acodec", "none"},
                         {"clips", {clip(basic, 0, 1, 90)}}}, "transpose=clock", 240, 320},
        {"encoded-half.mkv", {{"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "ultrafast"}, {"acodec", "none"},
                              {"clips", {clip(basic, 0, 1, 180)}}}, "hflip,vflip", 320, 240},
        {"turned.gif", {{"mode", "gif"}, {"fps", "10"}, {"clips", {clip(basic, 0, 1, 270)}}}, "transpose=cclock", 240, 320},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = c.body;
        body.update({{"join", true}, {"output", out.file(c.name)}});
        run(body);
        auto v = videoStream(out.file(c.name));
        EXPECT_EQ(matrixRotation(v), 0);
        EXPECT_EQ(v.value("width", 0), c.width);
        EXPECT_EQ(v.value("height", 0), c.height);
        if (std::string(c.name).ends_with(".gif")) continue;  // 256 colours: the likeness says little
        // Turned the asked way, not the other.
        const std::string other = c.turn == "transpose=clock" ? "transpose=cclock" : "null";
        EXPECT_GT(likeTurned(out.file(c.name), basic, c.turn), likeTurned(out.file(c.name), basic, other) + 5);
    }
}

// A turned Matroska copy opened again shows its turn: the probe reads the ROTATE tag back, and
// its exports carry on from it (a copy into MP4 writes the matrix, a re-encode turns the picture).
TEST_F(RotateExports, MatroskaTurnReadBack) {
    const std::string basic = fixtures().basic;
    run({{"mode", "copy"}, {"join", true}, {"output", out.file("turned.mkv")}, {"clips", {clip(basic, 0, 2, 90)}}});
    auto m = probeVia(*app, out.file("turned.mkv"));
    auto v = m.value("video", json::object());
    EXPECT_EQ(v.value("rotation", -1), 270) << v.dump();  // as ffprobe counts a quarter turn clockwise
    EXPECT_TRUE(v.value("rotationTag", false)) << v.dump();
    // The picture is decoded and shown unturned, so its size is as stored.
    EXPECT_EQ(v.value("displayWidth", 0), 320);

    const std::string again = out.file("turned.mkv");
    struct Case {
        const char* name;
        json body;
        int matrix;
        std::string rotateTag;
        int width, height;
    } cases[] = {
        {"again.mp4", {{"mode", "copy"}, {"clips", {clip(again, 0, 1, 0)}}}, -90, "", 320, 240},
        {"again.mkv", {{"mode", "copy"}, {"clips", {clip(again, 0, 1, 0)}}}, 0, "90", 320, 240},
        {"back.mkv", {{"mode", "copy"}, {"clips", {clip(again, 0, 1, 270)}}}, 0, "0", 320, 240},
        {"again-encoded.mp4", {{"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "ultrafast"}, {"acodec", "none"},
                               {"clips", {clip(again, 0, 1, 0)}}}, 0, "", 240, 320},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = c.body;
        body.update({{"join", true}, {"output", out.file(c.name)}});
        run(body);
        auto o = videoStream(out.file(c.name));
        EXPECT_EQ(matrixRotation(o), c.matrix) << o.dump();
        EXPECT_EQ(o.value("tags", json::object()).value("ROTATE", ""), c.rotateTag) << o.dump();
        EXPECT_EQ(o.value("width", 0), c.width);
        EXPECT_EQ(o.value("height", 0), c.height);
    }
    EXPECT_GT(likeTurned(out.file("again-encoded.mp4"), basic, "transpose=clock"),
              likeTurned(out.file("again-encoded.mp4"), basic, "transpose=cclock") + 5);
}

TEST_F(RotateExports, Refusals) {
    const std::string basic = fixtures().basic;
    struct Case {
        const char* name;
        json body;
        std::string message;
    } cases[] = {
        {"not a quarter turn", {{"mode", "copy"}, {"clips", {clip(basic, 0, 1, 45)}}}, "clip 1: rotate must be 0, 90, 180 or 270, not 45"},
        {"joined copies turned unlike", {{"mode", "copy"}, {"clips", {clip(basic, 0, 1, 90), clip(basic, 1, 2, 0)}}},
         "clip 2 is turned unlike clip 1, but a joined copy shows every clip one way; turn them alike, or choose Re-encode"},
    };
    for (auto& c : cases) {
        json body = c.body;
        body.update({{"join", true}, {"output", out.file("refused.mp4")}});
        auto r = app->post("/api/export", body.dump());
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"), c.message) << c.name;
    }
    // Re-encoding joins clips turned every way.
    run({{"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "ultrafast"}, {"acodec", "none"}, {"join", true},
         {"clips", {clip(basic, 0, 1, 90), clip(basic, 1, 2, 0)}}, {"output", out.file("mixed.mp4")}});
}

}  // namespace
