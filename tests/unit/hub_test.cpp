// Event framing and the hub's fan-out. Suites named Concurrency* run under ThreadSanitizer in CI.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/hub.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SseMessage, ExactBytes) {
    struct Case {
        const char* name;
        Json value;
        std::string want;
    };
    std::vector<Case> cases = {
        {"object keeps member order, no spaces", Json{{"id", "ab"}, {"progress", 0.5}, {"outputs", {"a", "b"}}},
         "event: job\ndata: {\"id\":\"ab\",\"progress\":0.5,\"outputs\":[\"a\",\"b\"]}\n\n"},
        {"line breaks in text stay on one data line", Json{{"error", "line1\nline2\r"}},
         "event: job\ndata: {\"error\":\"line1\\nline2\\r\"}\n\n"},
        {"non-ASCII text passes as UTF-8", Json{{"title", "Schnitt \xc3\xa4"}},
         "event: job\ndata: {\"title\":\"Schnitt \xc3\xa4\"}\n\n"},
        {"invalid UTF-8 is replaced, not thrown", Json{{"title", std::string("a\xff" "b")}},
         "event: job\ndata: {\"title\":\"a\xef\xbf\xbd" "b\"}\n\n"},
    };
    for (auto& c : cases) EXPECT_EQ(sseMessage("job", c.value), c.want) << c.name;
}

std::vector<std::string> drain(Subscriber& s) {
    std::vector<std::string> out;
    for (;;) {
        auto n = s.next(Subscriber::Clock::now());
        if (n.kind != Subscriber::Next::Msg) return out;
        out.push_back(*n.msg);
    }
}

TEST(ConcurrencyHub, EncodesOnceAndSharesTheMessage) {
    Hub hub;
    auto a = hub.subscribe();
    auto b = hub.subscribe();
    hub.publish("job", Json{{"id", "x"}});
    auto na = a->next(Subscriber::Clock::now());
    auto nb = b->next(Subscriber::Clock::now());
    ASSERT_EQ(na.kind, Subscriber::Next::Msg);
    ASSERT_EQ(nb.kind, Subscriber::Next::Msg);
    EXPECT_EQ(na.msg.get(), nb.msg.get());
    EXPECT_EQ(*na.msg, "event: job\ndata: {\"id\":\"x\"}\n\n");
}

TEST(ConcurrencyHub, UnsubscribedQueueGetsNothingMoreAndKeepsWhatItHas) {
    Hub hub;
    auto s = hub.subscribe();
    hub.publish("job", 1);
    hub.unsubscribe(s);
    hub.publish("job", 2);
    EXPECT_EQ(hub.subscriberCount(), 0u);
    EXPECT_EQ(drain(*s), std::vector<std::string>{"event: job\ndata: 1\n\n"});
    hub.publish("job", 3);  // nobody listening: formatted and discarded
}

// A page that never reads keeps 256 messages and loses the rest; a page that reads as fast as
// it can, fed by the same publisher at the same time, loses nothing, and the publisher never waits.
TEST(ConcurrencyHub, FullQueueDropsOnlyForTheSlowPage) {
    Hub hub;
    auto slow = hub.subscribe();
    auto fast = hub.subscribe();
    constexpr int kTotal = 2000;
    std::vector<std::string> got;
    std::thread reader([&] {
        while (static_cast<int>(got.size()) < kTotal) {
            auto n = fast->next(Subscriber::Clock::now() + 5s);
            if (n.kind != Subscriber::Next::Msg) break;
            got.push_back(*n.msg);
        }
    });
    for (int i = 0; i < kTotal; i++) {
        hub.publish("job", i);
        // Keep the fast page from falling 256 behind, so any drop there would be a real fault.
        while (fast->size() > 128) std::this_thread::yield();
    }
    reader.join();

    ASSERT_EQ(got.size(), static_cast<size_t>(kTotal));
    for (int i = 0; i < kTotal; i++) ASSERT_EQ(got[i], sseMessage("job", i));
    EXPECT_EQ(fast->dropped(), 0u);

    auto kept = drain(*slow);
    ASSERT_EQ(kept.size(), Subscriber::kCapacity);
    EXPECT_EQ(kept.front(), sseMessage("job", 0));
    EXPECT_EQ(kept.back(), sseMessage("job", 255));
    EXPECT_EQ(slow->dropped(), static_cast<uint64_t>(kTotal) - Subscriber::kCapacity);

    // Once it has caught up, the slow page receives again.
    hub.publish("job", "again");
    EXPECT_EQ(drain(*slow), std::vector<std::string>{sseMessage("job", "again")});
}

TEST(ConcurrencyHub, NextWaitsForAMessageTimeOrInterrupt) {
    Subscriber s;
    auto t0 = Subscriber::Clock::now();
    EXPECT_EQ(s.next(t0 + 30ms).kind, Subscriber::Next::Timeout);
    EXPECT_GE(Subscriber::Clock::now() - t0, 30ms);

    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        s.offer(std::make_shared<const std::string>("m"));
    });
    auto n = s.next(Subscriber::Clock::now() + 10s);
    later.join();
    ASSERT_EQ(n.kind, Subscriber::Next::Msg);
    EXPECT_EQ(*n.msg, "m");

    // An interruption wins over what is still queued: an ending stream writes nothing more.
    s.offer(std::make_shared<const std::string>("unsent"));
    std::thread stopper([&] { s.interrupt(); });
    stopper.join();
    EXPECT_EQ(s.next(Subscriber::Clock::now() + 10s).kind, Subscriber::Next::Interrupted);
}

// Publishers, subscribers coming and going, and readers all at once: every reader sees each
// publisher's messages in publishing order, without gaps while it stays subscribed.
TEST(ConcurrencyHub, ConcurrentPublishSubscribeAndRead) {
    Hub hub;
    constexpr int kPublishers = 4, kPerPublisher = 500, kReaders = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&] {
            while (!stop) {
                auto s = hub.subscribe();
                std::vector<int> last(kPublishers, -1);
                for (int k = 0; k < 200 && !stop; k++) {
                    auto n = s->next(Subscriber::Clock::now() + 2ms);
                    if (n.kind != Subscriber::Next::Msg) continue;
                    auto data = n.msg->substr(n.msg->find("data: ") + 6);
                    auto v = Json::parse(data.substr(0, data.size() - 2));
                    int p = v["p"], i = v["i"];
                    if (last[p] >= 0 && i != last[p] + 1 && s->dropped() == 0) faults++;
                    last[p] = i;
                }
                hub.unsubscribe(s);
            }
        });
    }
    std::vector<std::thread> pubs;
    for (int p = 0; p < kPublishers; p++)
        pubs.emplace_back([&, p] {
            for (int i = 0; i < kPerPublisher; i++) hub.publish("job", Json{{"p", p}, {"i", i}});
        });
    for (auto& t : pubs) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(hub.subscriberCount(), 0u);
}

}  // namespace
