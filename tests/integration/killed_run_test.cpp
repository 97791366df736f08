// A run killed outright (SIGKILL: no handler of ours runs) takes its ffmpeg children with it,
// and the next start removes the temporary things it left, and nothing else.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Living processes whose command line mentions `marker` (a folder only this test uses).
std::set<int> processesMentioning(const std::string& marker) {
    std::set<int> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = readFile(it->path().string() + "/cmdline");
        std::string stat = readFile(it->path().string() + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
        if (cmd.find(marker) != std::string::npos) out.insert(std::stoi(pid));
    }
    return out;
}

// Names in `dir` that start with `prefix` or end with `suffix`.
std::vector<std::string> namesIn(const std::string& dir, const std::string& prefix, const std::string& suffix = "\x01") {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.starts_with(prefix) || n.ends_with(suffix)) out.push_back(n);
    }
    return out;
}

TEST(KilledRun, ItsChildrenEndWithItAndTheNextStartRemovesItsLeftovers) {
    TempDir tools, work;
    const std::string outDir = work.file("out"), tmpDir = work.file("tmp");
    fs::create_directories(outDir);
    fs::create_directories(tmpDir);
    // Encodes read in real time, so each job lasts as long as its source: a minute, far longer
    // than the bound below.
    writeScript(tools.file("ffmpeg"), "#!/bin/sh\ncase \"$*\" in *-progress*) exec ffmpeg -re \"$@\";; esac\n"
                                      "exec ffmpeg \"$@\"\n");
    const std::string src = work.file("long.mp4");
    runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=5:d=60", "-c:v", "libx264", "-preset", "ultrafast",
                      "-g", "5", src});

    LaunchOptions opts{.args = {"--ffmpeg", tools.file("ffmpeg")}, .env = {{"TMPDIR", tmpDir}}};
    auto first = std::make_unique<TrimoraProcess>(opts);
    ASSERT_TRUE(first->started()) << first->stderrText();
    auto events = openStream(*first);
    for (int i = 0; i < 1200 && !json::parse(first->get("/api/info").body)["codecsReady"].get<bool>(); i++)
        std::this_thread::sleep_for(50ms);
    const std::string id = probeVia(*first, src).value("id", "");
    ASSERT_FALSE(id.empty());

    // A joined export with chapters (staging beside the output, a chapters folder in TMPDIR)
    // and a preview copy (a part file in the cache).
    auto ex = first->post("/api/export", json{{"clips", {{{"src", id}, {"in", 0}, {"out", 30}, {"name", "a"}},
                                                         {{"src", id}, {"in", 30}, {"out", 60}, {"name", "b"}}}},
                                              {"mode", "encode"},
                                              {"vcodec", "libx264"},
                                              {"acodec", "none"},
                                              {"speed", "ultrafast"},
                                              {"join", true},
                                              {"chapters", true},
                                              {"output", outDir + "/joined.mp4"}}
                                                 .dump());
    ASSERT_EQ(ex.status, 200) << ex.body;
    auto px = first->post("/api/proxy", json{{"id", id}}.dump());
    ASSERT_EQ(px.status, 200) << px.body;
    for (auto& reply : {ex, px}) {
        auto mid = waitForProgress(*events, json::parse(reply.body)["jobId"]);
        ASSERT_EQ(mid.value("state", ""), "running") << mid.dump();
    }

    std::set<int> children = processesMentioning(work.path());
    ASSERT_GE(children.size(), 2u) << "the export's and the preview's ffmpeg";
    const std::string proxies = first->home() + "/.cache/trimora/proxies";
    ASSERT_EQ(namesIn(outDir, ".trimora-tmp-").size(), 1u);
    ASSERT_EQ(namesIn(tmpDir, "trimora-chapters-").size(), 1u);
    ASSERT_EQ(namesIn(proxies, "\x01", ".part.mp4").size(), 1u);

    first->signal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s).has_value());
    // Generous: this only tells "ended with the program" from "runs on for the rest of its minute".
    auto until = std::chrono::steady_clock::now() + 20s;
    std::set<int> left = children;
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        std::erase_if(left, [&](int pid) { return !processesMentioning(work.path()).contains(pid); });
    }
    EXPECT_TRUE(left.empty()) << left.size() << " ffmpeg outlived the killed program";
    for (int pid : left) ::kill(pid, SIGKILL);

    // Look-alikes that are not the dead run's: another tag, no tag, someone else's files.
    fs::create_directories(outDir + "/.trimora-tmp-0123abcd-00112233aa");
    fs::create_directories(outDir + "/.trimora-tmp-mine");
    writeFile(outDir + "/holiday.part.mp4", "x");
    writeFile(tmpDir + "/trimora-chapters-notes.txt", "x");

    opts.home = first->home();
    TrimoraProcess second(opts);
    ASSERT_TRUE(second.started()) << second.stderrText();
    std::set<std::string> outNames, tmpNames;
    for (auto& n : namesIn(outDir, "")) outNames.insert(n);
    for (auto& n : namesIn(tmpDir, "")) tmpNames.insert(n);
    EXPECT_EQ(outNames, (std::set<std::string>{".trimora-tmp-0123abcd-00112233aa", ".trimora-tmp-mine", "holiday.part.mp4"}));
    EXPECT_EQ(tmpNames, (std::set<std::string>{"trimora-chapters-notes.txt"}));
    EXPECT_TRUE(namesIn(proxies, "\x01", ".part.mp4").empty());
    EXPECT_FALSE(fs::exists(outDir + "/joined.mp4"));
}

}  // namespace
