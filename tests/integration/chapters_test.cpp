// Clip names in exports: one chapter per clip in joined MP4, MOV and MKV outputs, and in the
// file names of separate outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"
#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json chaptersOf(const std::string& path) {
    auto out = command(Context::background(), "ffprobe", {"-v", "error", "-show_chapters", "-of", "json", path}).output();
    if (!out) return json{{"error", out.error().message()}};
    return json::parse(*out).value("chapters", json::array());
}

class ChapterExports : public ::testing::Test {
protected:
    static inline std::unique_ptr<TrimoraProcess> app;
    std::unique_ptr<EventStream> events;
    TempDir out;

    static void SetUpTestSuite() {
        app = std::make_unique<TrimoraProcess>();
        ASSERT_TRUE(app->started()) << app->stderrText();
        for (int i = 0; i < 400 && !json::parse(app->get("/api/info").body)["codecsReady"].get<bool>(); i++)
            std::this_thread::sleep_for(50ms);
    }
    static void TearDownTestSuite() { app.reset(); }

    void SetUp() override {
        events = std::make_unique<EventStream>(app->host(), app->port(), "/api/events",
                                               std::vector<std::pair<std::string, std::string>>{
                                                   {"Cookie", app->cookieHeader()}});
        ASSERT_TRUE(events->connected());
    }

    json run(const json& body) {
        auto r = app->post("/api/export", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return json{{"state", "not started"}};
        auto reply = json::parse(r.body);
        auto last = followJob(*events, reply["jobId"], nullptr, 180s);
        EXPECT_EQ(last.value("state", ""), "done") << last.dump();
        return reply;
    }
};

TEST_F(ChapterExports, OneChapterPerClipOnTheOutputTimeline) {
    const std::string src = out.file("trip.mp4");
    copyFile(fixtures().basic, src);  // keyframes on whole seconds, so lossless pieces start where asked
    const std::string id = probeVia(*app, src).value("id", "");
    const json clips = {{{"src", id}, {"in", 1}, {"out", 2}, {"name", "Arrival; \"gate\" = 3, été"}},
                        {{"src", id}, {"in", 0}, {"out", 1.5}},
                        {{"src", id}, {"in", 2}, {"out", 3}, {"name", "  "}}};
    struct Case {
        const char* name;
        json body;
    } cases[] = {
        {"lossless.mp4", {{"mode", "copy"}}},
        {"lossless.mkv", {{"mode", "copy"}}},
        {"lossless.mov", {{"mode", "copy"}}},
        {"encoded.mp4", {{"mode", "encode"}, {"vcodec", "libx264"}, {"acodec", "aac"}, {"speed", "ultrafast"}}},
        {"encoded.mkv", {{"mode", "encode"}, {"vcodec", "libx264"}, {"acodec", "none"}, {"speed", "ultrafast"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = c.body;
        body.update({{"clips", clips}, {"join", true}, {"output", out.file(c.name)}});
        run(body);
        auto ch = chaptersOf(out.file(c.name));
        ASSERT_EQ(ch.size(), 3u) << ch.dump();
        const double want[][2] = {{0, 1}, {1, 2.5}, {2.5, 3.5}};
        const char* titles[] = {"Arrival; \"gate\" = 3, été", "trip", "trip"};
        for (size_t i = 0; i < 3; i++) {
            // Lossless pieces start at keyframes; the second clip's starts at 0 as asked.
            EXPECT_NEAR(std::stod(ch[i]["start_time"].get<std::string>()), want[i][0], 0.05) << i;
            EXPECT_NEAR(std::stod(ch[i]["end_time"].get<std::string>()), want[i][1], 0.05) << i;
            EXPECT_EQ(ch[i]["tags"].value("title", ""), titles[i]) << i;
        }
    }

    run({{"clips", clips}, {"join", true}, {"mode", "copy"}, {"chapters", false}, {"output", out.file("plain.mp4")}});
    EXPECT_TRUE(chaptersOf(out.file("plain.mp4")).empty());
    run({{"clips", clips}, {"join", true}, {"mode", "copy"}, {"output", out.file("plain.ts")}});
    EXPECT_TRUE(chaptersOf(out.file("plain.ts")).empty());
}

TEST_F(ChapterExports, SeparateFilesTakeClipNames) {
    const std::string id = probeVia(*app, fixtures().basic).value("id", "");
    auto reply = run({{"clips",
                       {{{"src", id}, {"in", 0}, {"out", 1}, {"name", "Beach: \"sunset\"?"}},
                        {{"src", id}, {"in", 1}, {"out", 2}},
                        {{"src", id}, {"in", 2}, {"out", 3}, {"name", "Ünïcode day"}}}},
                      {"mode", "copy"},
                      {"output", out.file("trip_edit.mp4")}});
    const std::vector<std::string> want{"trip_edit_01 Beach_ _sunset__.mp4", "trip_edit_02.mp4",
                                        "trip_edit_03 Ünïcode day.mp4"};
    ASSERT_EQ(reply["outputs"].size(), 3u);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(reply["outputs"][i], out.file(want[i]));
    auto files = filesIn(out.path());
    for (auto& w : want) EXPECT_NE(std::find(files.begin(), files.end(), w), files.end()) << w;
}

}  // namespace
