// The live event stream and job cancellation, against the real program.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

// Two connections are used: the raw one shows the exact bytes of the head, the second is read
// block by block so the time from hello to ping can be measured.
TEST(Events, HelloFirstThenAPingEveryTwentySeconds) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();

    // The head as the browser sees it: a streamed reply, never cached.
    std::string raw = p.client().raw("GET /api/events HTTP/1.1\r\nHost: " + p.client().hostPort() +
                                         "\r\nCookie: " + p.cookieHeader() + "\r\nX-Trimora-Key: " + p.key() + "\r\n\r\n",
                                     1500ms);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("Content-Type: text/event-stream\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Cache-Control: no-cache\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
    // A chunked reply has no length known in advance, so a Content-Length beside it would
    // contradict the framing.
    EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
    EXPECT_NE(raw.find(": hello\n\n"), std::string::npos) << raw;

    auto s = openStream(p);
    ASSERT_TRUE(s->connected());
    EXPECT_EQ(s->next(kPatience), ": hello");
    auto hello = std::chrono::steady_clock::now();
    // The wait of 25 s is longer than the 22 s allowed below, so a ping at 24 s is still received
    // and fails on its gap, not as a missing block.
    EXPECT_EQ(s->next(25s), ": ping");
    auto gap = std::chrono::steady_clock::now() - hello;
    EXPECT_GE(gap, 19s);
    EXPECT_LE(gap, 22s);
}

TEST(Events, CancelAlwaysAnswersOkFlag) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    // In turn: no body, cut JSON, an array, an id of the wrong type, an empty id and a well-formed
    // id that no job has.
    for (std::string body : {"", "{", "[]", R"({"id": 7})", R"({"id": ""})", R"({"id": "0123456789ab"})"}) {
        SCOPED_TRACE(body);
        auto r = p.post("/api/job/cancel", body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, "{\"ok\":false}\n");
    }
}

TEST(Events, QuitEndsEveryOpenStreamAtOnce) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::vector<std::unique_ptr<EventStream>> pages;
    for (int i = 0; i < 5; i++) {
        pages.push_back(openStream(p));
        // Hello is awaited on each stream before the next one opens, so the signal meets five
        // established streams.
        ASSERT_EQ(pages.back()->next(kPatience), ": hello");
    }
    auto t0 = std::chrono::steady_clock::now();
    p.signal(SIGINT);
    for (auto& s : pages) EXPECT_EQ(s->next(5s), std::nullopt) << "the stream should end with the program";
    EXPECT_EQ(p.waitExit(kPatience), 0);
    // One bound covers the five streams and the exit together, though next could wait up to 5 s on
    // each stream.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_NE(p.stderrText().find("shutting down (interrupted)"), std::string::npos) << p.stderrText();
}
