// Clip names in exports: one chapter per clip in joined MP4, MOV and MKV outputs, and in the
// file names of separate outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"
#include "support/fixtures.hpp"
#include "support/export_suite.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// When ffprobe fails, the result is an object with one "error" entry. That is neither empty nor
// three long, so an unreadable file can't pass for one without chapters.
json chaptersOf(const std::string& path) {
    auto out = command(Context::background(), "ffprobe", {"-v", "error", "-show_chapters", "-of", "json", path}).output();
    if (!out) return json{{"error", out.error().message()}};
    return json::parse(*out).value("chapters", json::array());
}

// ffprobe prints one type per line; "video\naudio\n" becomes "video,audio," and, without its tail,
// "video,audio". On failure the error text is returned, which makes the comparison fail with the
// reason.
std::string streamTypesOf(const std::string& path) {
    auto out = command(Context::background(), "ffprobe",
                       {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path})
                   .output();
    if (!out) return out.error().message();
    std::string types;
    for (char ch : *out) types += ch == '\n' ? ',' : ch;
    while (!types.empty() && types.back() == ',') types.pop_back();
    return types;
}

class ChapterExports : public ExportSuite {
protected:
    // Runs the export, expecting it to finish; the reply that started it.
    json run(const json& body) {
        auto reply = startExport(body);
        // A refused export has no job to follow. Its reply is returned without a failure here, and
        // the caller finds out by the missing outputs.
        if (!reply.contains("jobId")) return reply;
        auto last = followJob(*events, reply["jobId"], nullptr, 180s);
        EXPECT_EQ(last.value("state", ""), "done") << last.dump();
        // This is the first reply, not the last job event, because it already lists the "outputs"
        // that the test of separate files compares.
        return reply;
    }
};

TEST_F(ChapterExports, OneChapterPerClipOnTheOutputTimeline) {
    // The name matters: a clip without a name of its own is titled after its source file without
    // the extension, here "trip".
    const std::string src = out.file("trip.mp4");
    copyFile(fixtures().basic, src);  // keyframes on whole seconds, so lossless pieces start where asked
    const std::string id = probeVia(*app, src).value("id", "");
    // The first name holds ';' and '=', which need escaping in ffmpeg's metadata text, besides
    // quotes and a non-ASCII letter. The second clip has no name and the third a blank one; both
    // must fall back to the source's name.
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
        // The keys shared by the five cases are merged into a copy, so the table holds just what
        // differs between them.
        body.update({{"clips", clips}, {"join", true}, {"output", out.file(c.name)}});
        run(body);
        auto ch = chaptersOf(out.file(c.name));
        ASSERT_EQ(ch.size(), 3u) << ch.dump();
        // Chapters count on the joined timeline, not in source time. Clips of 1, 1.5 and 1 s laid
        // end to end give 0 to 1, 1 to 2.5 and 2.5 to 3.5, although the second one is cut from the
        // start of the source.
        const double want[][2] = {{0, 1}, {1, 2.5}, {2.5, 3.5}};
        const char* titles[] = {"Arrival; \"gate\" = 3, été", "trip", "trip"};
        for (size_t i = 0; i < 3; i++) {
            // Lossless pieces start at keyframes; the second clip's starts at 0 as asked.
            EXPECT_NEAR(std::stod(ch[i]["start_time"].get<std::string>()), want[i][0], 0.05) << i;
            // ffprobe writes these times as JSON strings, hence the conversion before comparing.
            EXPECT_NEAR(std::stod(ch[i]["end_time"].get<std::string>()), want[i][1], 0.05) << i;
            EXPECT_EQ(ch[i]["tags"].value("title", ""), titles[i]) << i;
        }
        // An MP4 lists its chapters without a chapter text track beside the video and audio.
        if (std::string(c.name).ends_with(".mp4")) {
            EXPECT_EQ(streamTypesOf(out.file(c.name)), "video,audio") << "no data stream for the chapters";
        }
    }

    // The names are still in the request here, so it is the switch alone that keeps the chapters
    // out of an MP4.
    run({{"clips", clips}, {"join", true}, {"mode", "copy"}, {"chapters", false}, {"output", out.file("plain.mp4")}});
    EXPECT_TRUE(chaptersOf(out.file("plain.mp4")).empty());
    // MPEG-TS has no place for a chapter list. The same request without the switch must still
    // finish, with the names simply left out.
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
    // The clip's number comes first, then its name if it has one. Colon, quotes and question mark
    // each turn into '_', so `Beach: "sunset"?` ends in two of them; spaces and non-ASCII letters
    // stay.
    const std::vector<std::string> want{"trip_edit_01 Beach_ _sunset__.mp4", "trip_edit_02.mp4",
                                        "trip_edit_03 Ünïcode day.mp4"};
    ASSERT_EQ(reply["outputs"].size(), 3u);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(reply["outputs"][i], out.file(want[i]));
    // The reply names the files before the job has run, so the folder is listed as well to show
    // that they were written under those names.
    auto files = filesIn(out.path());
    for (auto& w : want) EXPECT_NE(std::find(files.begin(), files.end(), w), files.end()) << w;
}

}  // namespace
