// The real program under load: many open editor pages with steady API traffic and exports,
// and a burst of thumbnail requests that must never run more than three renders at once.
// Only what must hold on a busy two-core machine is checked (no crash, every request
// answered, every page told, memory flat); rates and latencies are figures in bench/.
#include <gtest/gtest.h>


#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/raw_conn.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

TEST(Load, FiftyPagesWithApiTrafficAndExportsForAMinute) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();
    TempDir out;
    const auto& fx = fixtures();
    std::string src = probeVia(p, fx.basic).value("id", "");
    ASSERT_FALSE(src.empty());

    constexpr int kPages = 50;
    std::vector<std::unique_ptr<EventStream>> pages;
    for (int i = 0; i < kPages; i++) {
        pages.push_back(openStream(p));
        ASSERT_TRUE(pages.back()->connected()) << "page " << i;
    }

    // Every page records the final state of each job it hears about.
    std::mutex mu;
    std::vector<std::set<std::string>> finishedSeen(kPages);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kPages; i++)
        readers.emplace_back([&, i] {
            while (!stop) {
                auto b = pages[i]->next(500ms);
                if (!b) continue;
                auto at = b->find("data: ");
                if (at == std::string::npos) continue;
                auto j = json::parse(b->substr(at + 6), nullptr, false);
                if (j.is_object() && j.value("state", "") != "running") {
                    std::lock_guard lk(mu);
                    finishedSeen[i].insert(j.value("id", ""));
                }
            }
        });

    // Steady API traffic from four clients; the slowest answer is what a page would feel.
    std::atomic<long> requests{0}, failures{0};
    std::atomic<long long> worstMs{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; c++)
        clients.emplace_back([&, c] {
            for (int k = 0; !stop; k++) {
                auto t0 = Clock::now();
                HttpResponse r;
                switch ((k + c) % 4) {
                    case 0: r = p.get("/api/info"); break;
                    case 1: r = p.get("/api/session"); break;
                    case 2: r = p.get("/api/keyframes?id=" + src); break;
                    case 3: r = p.post("/api/job/cancel", R"({"id":"000000000000"})"); break;
                }
                long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
                long long prev = worstMs.load();
                while (ms > prev && !worstMs.compare_exchange_weak(prev, ms)) {
                }
                requests++;
                if (r.status != 200) failures++;
                std::this_thread::sleep_for(10ms);
            }
        });

    // Exports one after another; each one's events must reach every page.
    std::vector<std::string> jobs;
    std::vector<long> rss;
    auto start = Clock::now();
    auto nextSample = start + 10s;
    for (int k = 0; Clock::now() - start < 60s; k++) {
        json body = {{"clips", {json{{"src", src}, {"in", 0}, {"out", 2}}}},
                     {"mode", "copy"},
                     {"join", true},
                     {"output", out.file("load.mp4")},
                     {"overwrite", true}};
        auto r = p.post("/api/export", body.dump());
        if (r.status == 200) jobs.push_back(json::parse(r.body)["jobId"]);
        else if (r.status != 409) ADD_FAILURE() << r.status << " " << r.body;
        std::this_thread::sleep_for(1500ms);
        if (Clock::now() >= nextSample) {
            rss.push_back(rssKiB(p.pid()));
            nextSample += 10s;
        }
    }
    // Until every page has heard the end of every export (bounded only against a hang).
    auto everyPageTold = [&] {
        std::lock_guard lk(mu);
        for (auto& seen : finishedSeen)
            for (auto& id : jobs)
                if (!seen.count(id)) return false;
        return true;
    };
    for (auto until = Clock::now() + 2 * kPatience; !everyPageTold() && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& t : clients) t.join();
    for (auto& t : readers) t.join();

    EXPECT_FALSE(p.waitExit(0ms)) << "the program ended under load: " << p.stderrText();
    EXPECT_GE(jobs.size(), 1u);
    EXPECT_EQ(failures.load(), 0) << "a request went unanswered or failed";
    for (int i = 0; i < kPages; i++) {
        SCOPED_TRACE("page " + std::to_string(i));
        for (auto& id : jobs) EXPECT_TRUE(finishedSeen[i].count(id)) << "missed the end of job " << id;
    }
    ASSERT_GE(rss.size(), 4u);
    long growth = *std::max_element(rss.begin() + 1, rss.end()) - rss[0];
    EXPECT_LT(growth, 20 * 1024) << "RSS grew by " << growth / 1024 << " MiB after warm-up";
    // For the record only; bench/load_bench.py measures these.
    std::cerr << "load: " << requests.load() << " requests, worst " << worstMs.load() << " ms, " << jobs.size()
              << " exports, RSS " << rss.front() / 1024 << " -> " << rss.back() / 1024 << " MiB\n";
}

TEST(Load, TwoHundredThumbnailRequestsRunAtMostThreeRendersAtOnce) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    // Encoder detection runs its own ffmpeg processes at start-up; they would count as renders.
    auto codecsReady = [&] { return json::parse(p.get("/api/info").body)["codecsReady"].get<bool>(); };
    for (auto until = Clock::now() + kPatience; !codecsReady() && Clock::now() < until;) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(codecsReady()) << "encoder detection never ended";
    std::string src = probeVia(p, fixtures().basic).value("id", "");
    ASSERT_FALSE(src.empty());

    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watch([&] {
        while (!done) {
            int n = ffmpegChildren(p.pid());
            if (n > most) most = n;
            std::this_thread::sleep_for(2ms);
        }
    });

    constexpr int kRequests = 200;
    std::atomic<int> okCount{0}, answered{0};
    std::mutex failMu;
    std::vector<std::string> failures;
    std::vector<std::thread> ts;
    for (int i = 0; i < kRequests; i++)
        ts.emplace_back([&, i] {
            char t[32];
            std::snprintf(t, sizeof t, "%.3f", (i % 100) * 0.025);  // 100 distinct frames, each asked twice
            // No deadline of our own: on a busy machine the queue behind three renders takes
            // long, and the point is that every request is answered, however late.
            auto r = p.request({.target = "/api/thumb?id=" + src + "&t=" + t + "&h=" + std::to_string(90 + 2 * (i % 3)),
                                .timeout = std::chrono::hours(1)});
            if (r.status != 0) answered++;
            if (r.status == 200 && r.header("content-type") == "image/jpeg" && r.body.size() > 100) {
                okCount++;
            } else if (r.status != 500 || r.body.find("could not render frame") == std::string::npos) {
                // A render may run out of time on a loaded machine; anything else is a fault.
                std::lock_guard lk(failMu);
                if (failures.size() < 5) failures.push_back(std::to_string(r.status) + " " + r.body.substr(0, 200));
            }
        });
    for (auto& t : ts) t.join();
    done = true;
    watch.join();

    EXPECT_EQ(answered.load(), kRequests);
    for (auto& f : failures) ADD_FAILURE() << f;
    EXPECT_GE(okCount.load(), 1);
    EXPECT_FALSE(p.waitExit(0ms)) << "the program ended under load: " << p.stderrText();
    EXPECT_GE(most.load(), 1) << "the watcher never saw a render";
    EXPECT_LE(most.load(), 3);
    std::cerr << "thumbnails: " << okCount.load() << " of " << kRequests << " rendered\n";  // a figure, see bench/
}
