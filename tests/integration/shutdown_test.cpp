// Quitting under load: an export and a keyframe scan running and 50 pages listening. The
// program must end with exit code 0 within its five-second bound and leave no child behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Living (not zombie) processes whose parent is `pid`.
std::set<int> childrenOf(int pid) {
    std::set<int> out;
    std::string parent = std::to_string(pid);
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string stat = readFile(e.path().string() + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        auto f = split(stat.substr(close + 2), " ");
        if (f.size() > 1 && f[1] == parent && f[0] != "Z") out.insert(std::stoi(e.path().filename().string()));
    }
    return out;
}

bool alive(int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

TEST(Shutdown, InterruptUnderLoadEndsEverythingWithinTheBound) {
    TempDir tools, out;
    // ffmpeg reads in real time (the export lasts); the packet scan of one source (not the
    // exported one, whose cut needs its keyframes) never ends by itself.
    const std::string scanned = fixtures().anamorphic;
    writeScript(tools.file("ffmpeg"), "#!/bin/sh\ncase \"$*\" in *-progress*) exec ffmpeg -re \"$@\";; esac\n"
                                      "exec ffmpeg \"$@\"\n");
    // The scan reads the file it checked through its held descriptor: the name resolves to it.
    const std::string real = std::filesystem::canonical(scanned).string();
    writeScript(tools.file("ffprobe"), "#!/bin/sh\nfor a; do last=$a; done\n"
                                       "case \"$*\" in *packet=pts,dts,duration,flags*) [ \"$(readlink -f \"$last\")\" = '" +
                                           real + "' ] && exec sleep 600;; esac\nexec ffprobe \"$@\"\n");
    TrimoraProcess p({.args = {"--ffmpeg", tools.file("ffmpeg"), "--ffprobe", tools.file("ffprobe")}});
    ASSERT_TRUE(p.started()) << p.stderrText();

    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 50; i++) {
        streams.push_back(std::make_unique<EventStream>(
            p.host(), p.port(), "/api/events",
            p.authHeaders()));
        ASSERT_TRUE(streams.back()->connected());
    }

    std::string src = probeVia(p, fixtures().basic).value("id", "");
    std::string other = probeVia(p, scanned).value("id", "");
    ASSERT_FALSE(src.empty());
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(p.get("/api/keyframes?id=" + other).status, 200);
    auto r = p.post("/api/export", json{{"clips", {json{{"src", src}, {"in", 0}, {"out", 3}}}},
                                        {"mode", "copy"},
                                        {"join", true},
                                        {"output", out.file("cut.mp4")}}
                                       .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    auto mid = waitForProgress(*streams.front(), json::parse(r.body)["jobId"]);
    ASSERT_EQ(mid["state"], "running") << mid.dump();

    std::set<int> children = childrenOf(p.pid());
    EXPECT_GE(children.size(), 2u) << "the export's ffmpeg and the scan's ffprobe";

    auto sent = std::chrono::steady_clock::now();
    p.signal(SIGINT);
    auto code = p.waitExit(kPatience);
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(code, 0) << p.stderrText();
    EXPECT_LT(took, 5s) << p.stderrText();
    EXPECT_EQ(p.stderrText().find("exiting without waiting"), std::string::npos) << p.stderrText();
    for (int c : children) EXPECT_FALSE(alive(c)) << "child " << c << " outlived the program";
}

}  // namespace
