// Remux (POST /api/remux): a whole source into another container keeps every packet of every
// kept stream, every frame and the full length; refusals say why.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/export_suite.hpp"
#include "support/ffprobe_json.hpp"
#include "support/fixtures.hpp"
#include "support/job_events.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Gives these tests their own suite name; the running program `app`, its event stream `events` and
// the output folder `out` come from ExportSuite.
class Remux : public ExportSuite {};

// Per stream of `file`: "type codec packets".
std::vector<std::string> streamCounts(const std::string& file) {
    std::vector<std::string> out;
    // -count_packets makes ffprobe read the file through and fill nb_read_packets, as a string; a
    // stream without that count shows "?". The result keeps the file's stream order, so comparing
    // two lists also catches swapped or dropped streams.
    auto p = ffprobe(file, {"-count_packets"});
    for (auto& s : p["streams"])
        out.push_back(s["codec_type"].get<std::string>() + " " + s["codec_name"].get<std::string>() + " " +
                      s.value("nb_read_packets", "?"));
    return out;
}

TEST_F(Remux, WholeFileKeepsEveryPacketAndTheLength) {
    struct Case {
        std::string source;
        const char* ext;
    };
    for (const Case& c : {Case{fixtures().basic, "mkv"}, Case{fixtures().twoAudio, "mp4"}, Case{fixtures().rotated, "mov"}}) {
        SCOPED_TRACE(c.source + " to " + c.ext);
        auto m = probeVia(*app, c.source);
        const std::string output = out.file(fs::path(c.source).stem().string() + "." + c.ext);
        auto r = app->post("/api/remux", json{{"src", m["id"]}, {"allAudio", true}, {"output", output}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body)["outputs"], json::array({output}));
        auto last = followJob(*events, json::parse(r.body)["jobId"]);
        ASSERT_EQ(last["state"], "done") << last.dump();
        EXPECT_EQ(last["outputs"], json::array({output}));
        EXPECT_EQ(streamCounts(output), streamCounts(c.source));
        // Containers keep time in units of their own, Matroska usually in whole milliseconds, so
        // the lengths may differ a little: 0.04 s is allowed.
        EXPECT_NEAR(durationOf(ffprobe(output)), durationOf(ffprobe(c.source)), 0.04);
        // -count_frames decodes the stream, so a packet that was kept but no longer decodes shows
        // up here even when the packet counts agree.
        const std::string sourceFrames = streamOf(ffprobe(c.source, {"-count_frames"}), "video")["nb_read_frames"];
        EXPECT_EQ(streamOf(ffprobe(output, {"-count_frames"}), "video")["nb_read_frames"], sourceFrames);
    }
}

TEST_F(Remux, RefusalsSayWhy) {
    auto m = probeVia(*app, fixtures().basic);
    const std::string src = m["id"];
    struct Case {
        const char* name;
        json body;
        int status;
        std::string message;
    };
    writeFile(out.file("taken.mkv"), "");
    // The source's own file exists too, yet its row expects 400 and the source message, not 409:
    // that check has to come before the one for existing files.
    const Case cases[] = {
        {"unknown source", {{"src", "0123456789ab"}, {"output", out.file("a.mkv")}}, 400, "source video is not loaded"},
        {"no output", {{"src", src}, {"output", " "}}, 400, "choose where to save the remuxed file"},
        {"other container", {{"src", src}, {"output", out.file("a.webm")}}, 400, "remux writes .mkv, .mp4 or .mov files, not \".webm\""},
        {"over its source", {{"src", src}, {"output", fixtures().basic}}, 400, "the output would overwrite a source video: " + fixtures().basic},
        {"existing file", {{"src", src}, {"output", out.file("taken.mkv")}}, 409, "output file already exists"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = app->post("/api/remux", c.body.dump());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(json::parse(r.body)["error"], c.message);
    }
    // taken.mkv was planted empty above for the 409 row; another name here means a refused request
    // still made a file.
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"taken.mkv"});
}

}  // namespace
