// The program ends by itself about ten seconds after its last editor page has gone.
#include <gtest/gtest.h>

#include <thread>

#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {
std::unique_ptr<EventStream> openStream(const TrimoraProcess& p) {
    auto s = std::make_unique<EventStream>(p.host(), p.port(), "/api/events",
                                           p.authHeaders());
    EXPECT_TRUE(s->connected());
    EXPECT_EQ(s->next(5s).value_or(""), ": hello");
    return s;
}
}  // namespace

TEST(Lifetime, QuitsAboutTenSecondsAfterTheLastPageCloses) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto s = openStream(p);
    auto closed = std::chrono::steady_clock::now();
    s->close();
    auto code = p.waitExit(20s);
    auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(code, 0);
    EXPECT_GE(took, 9s);
    EXPECT_NE(p.stderrText().find("shutting down (editor window closed)"), std::string::npos);
}

TEST(Lifetime, ReloadAndSecondPageKeepItRunning) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto a = openStream(p);
    auto b = openStream(p);
    a->close();                                    // one of two pages closes
    std::this_thread::sleep_for(5s);
    b->close();                                    // the other reloads: closes...
    std::this_thread::sleep_for(1s);
    auto c = openStream(p);                        // ...and comes back within 10 s
    EXPECT_FALSE(p.waitExit(11s)) << p.stderrText();
    c->close();
    EXPECT_EQ(p.waitExit(15s), 0);
}

TEST(Lifetime, KeepAliveAndNoPageNeverQuitByThemselves) {
    TrimoraProcess keep({.args = {"--keep-alive"}});
    TrimoraProcess never;  // no page ever connected
    ASSERT_TRUE(keep.started());
    ASSERT_TRUE(never.started());
    openStream(keep)->close();
    EXPECT_FALSE(keep.waitExit(12s));
    EXPECT_FALSE(never.waitExit(0s));
    keep.signal(SIGTERM);
    EXPECT_EQ(keep.waitExit(5s), 0);
}
