// The program ends by itself a fixed delay (ten seconds) after its last editor page has gone.
// The tests shorten the delay through the program's hidden TRIMORA_TEST_IDLE_DELAY_MS.
#include <gtest/gtest.h>

#include <thread>

#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {
std::unique_ptr<EventStream> openGreetedStream(const TrimoraProcess& p) {
    auto s = std::make_unique<EventStream>(p.host(), p.port(), "/api/events",
                                           p.authHeaders());
    EXPECT_TRUE(s->connected());
    EXPECT_EQ(s->next(kPatience).value_or(""), ": hello");
    return s;
}
}  // namespace

LaunchOptions withIdleDelay(std::chrono::milliseconds d, std::vector<std::string> args = {}) {
    return {.args = std::move(args), .env = {{"TRIMORA_TEST_IDLE_DELAY_MS", std::to_string(d.count())}}};
}

TEST(Lifetime, QuitsTheIdleDelayAfterTheLastPageCloses) {
    TrimoraProcess p(withIdleDelay(1500ms));
    ASSERT_TRUE(p.started());
    auto s = openGreetedStream(p);
    auto closed = std::chrono::steady_clock::now();
    s->close();
    auto code = p.waitExit(kPatience);
    auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(code, 0);
    EXPECT_GE(took, 1500ms) << "quit before the delay had passed";
    EXPECT_NE(p.stderrText().find("shutting down (editor window closed)"), std::string::npos);
}

TEST(Lifetime, APageBackWithinTheDelayKeepsItRunning) {
    // A delay no loaded machine overruns between a close and the next connect.
    TrimoraProcess p(withIdleDelay(4s));
    ASSERT_TRUE(p.started());
    auto a = openGreetedStream(p);
    auto b = openGreetedStream(p);
    a->close();  // one of two pages closes: the other still holds it
    b->close();  // the other reloads: closes...
    auto c = openGreetedStream(p);  // ...and comes back at once
    // Every check armed by those closes has run by the time the delay passed twice.
    EXPECT_FALSE(p.waitExit(8s)) << p.stderrText();
    c->close();
    EXPECT_EQ(p.waitExit(kPatience), 0);
}

TEST(Lifetime, KeepAliveAndNoPageNeverQuitByThemselves) {
    TrimoraProcess keep({.args = {"--keep-alive"}});
    TrimoraProcess never;  // no page ever connected
    ASSERT_TRUE(keep.started());
    ASSERT_TRUE(never.started());
    openGreetedStream(keep)->close();
    EXPECT_FALSE(keep.waitExit(12s));  // longer than the real idle delay
    EXPECT_FALSE(never.waitExit(0s));
    keep.signal(SIGTERM);
    EXPECT_EQ(keep.waitExit(kPatience), 0);
}
