// POST /api/captions through the real binary.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/trimora_process.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(CaptionsAPI, RepliesAndRefusals) {
    TempDir d;
    // The server's working folder is the test's, so a relative path is resolved against it.
    writeFile(d.file("talk.srt"), "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n\r\n"
                                  "2\r\n00:00:00,500 --> 00:00:00,900\r\nFirst\r\n");
    writeFile(d.file("notes.txt"), "nothing here\n");
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();

    // The spaces around the path and the "/./" inside it are there to be removed: the reply must
    // give the plain path.
    auto r = p.post("/api/captions", json{{"path", "  " + d.path() + "/./talk.srt "}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The file lists its later cue first, starts with a byte order mark and ends its lines with CR
    // LF. The reply has the cues by start time, without a stray CR in the text, and in seconds:
    // 00:00:02,500 becomes 2.5.
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"path":")" + d.file("talk.srt") +
                                                R"(","name":"talk.srt","cues":[{"start":0.5,"end":0.9,"text":"First"},)"
                                                R"({"start":1.0,"end":2.5,"text":"Hello"}]})"));

    const std::string rel = fs::relative(d.file("talk.srt"), fs::current_path()).string();
    auto relReply = p.post("/api/captions", json{{"path", rel}}.dump());
    ASSERT_EQ(relReply.status, 200) << relReply.body;
    EXPECT_EQ(json::parse(relReply.body)["path"], d.file("talk.srt"));

    // A body that is no JSON, a path of the wrong type and one of blanks alone get the same answer
    // as a path left out.
    struct Case {
        std::string body, error;
    } cases[] = {
        {"not json", "missing path"},
        {"{}", "missing path"},
        {R"({"path":"   "})", "missing path"},
        {R"({"path":7})", "missing path"},
        {json{{"path", d.file("none.srt")}}.dump(), "caption file not found: " + d.file("none.srt")},
        {json{{"path", d.path()}}.dump(), d.path() + " is a folder"},
        {json{{"path", d.file("notes.txt")}}.dump(), "no captions found in notes.txt - is it an .srt file?"},
    };
    for (auto& c : cases) {
        auto e = p.post("/api/captions", c.body);
        EXPECT_EQ(e.status, 400) << c.body;
        // The whole body is compared, so a refusal carries the error and no other field.
        EXPECT_EQ(json::parse(e.body), json({{"error", c.error}})) << c.body;
    }
}
