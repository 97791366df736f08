// Exports meeting faults the real world produces: ffmpeg killed, the disk refusing writes,
// the output folder vanishing, the program itself killed, a source deleted. Each must end in
// a clean error with nothing half-written under a final name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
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

class ExportFaults : public ::testing::Test {
protected:
    TempDir tools, out, tmp;
    std::unique_ptr<TrimoraProcess> app;
    std::unique_ptr<EventStream> events;

    // ffmpeg reads its input in real time (so an export lasts as long as its clips) and
    // leaves its pid for the test when it works on this test's outputs.
    void SetUp() override {
        writeScript(tools.file("ffmpeg"), "#!/bin/sh\n"
                                          "case \"$*\" in *'" + out.path() + "'*) echo $$ > '" + tools.file("pid") +
                                              "'; exec ffmpeg -re \"$@\";; esac\n"
                                              "exec ffmpeg \"$@\"\n");
        LaunchOptions o;
        o.args = {"--ffmpeg", tools.file("ffmpeg")};
        o.env = {{"TMPDIR", tmp.path()}};
        o.honourPermissions = true;  // root would write into read-only folders
        app = std::make_unique<TrimoraProcess>(o);
        ASSERT_TRUE(app->started()) << app->stderrText();
        events = std::make_unique<EventStream>(app->host(), app->port(), "/api/events",
                                               app->authHeaders());
        ASSERT_TRUE(events->connected());
    }

    void TearDown() override {
        // Never leave an ffmpeg behind, whatever the test did to the program.
        if (int pid = ffmpegPid(0ms); pid > 0) {
            std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
            if (comm.rfind("ffmpeg", 0) == 0) ::kill(pid, SIGKILL);
        }
    }

    int ffmpegPid(std::chrono::milliseconds wait = 30s) {
        auto end = std::chrono::steady_clock::now() + wait;
        do {
            if (fs::exists(tools.file("pid"))) {
                auto text = readFile(tools.file("pid"));
                if (!text.empty()) return std::stoi(text);
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }

    // A lossless export of the first three seconds of the basic fixture (about three seconds long).
    HttpResponse post(const std::string& src, const std::string& output, bool overwrite = false) {
        return app->post("/api/export", json{{"clips", {json{{"src", src}, {"in", 0}, {"out", 3}}}},
                                             {"mode", "copy"},
                                             {"join", true},
                                             {"output", output},
                                             {"overwrite", overwrite}}
                                            .dump());
    }
    std::string start(const std::string& src, const std::string& output, bool overwrite = false) {
        auto r = post(src, output, overwrite);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? json::parse(r.body)["jobId"].get<std::string>() : "";
    }

    json follow(const std::string& jobId) { return followJob(*events, jobId, nullptr, 60s); }

    // Returns once the export has reported progress: ffmpeg is writing its output.
    void waitMidExport(const std::string& jobId) {
        auto j = waitForProgress(*events, jobId);
        ASSERT_EQ(j["state"], "running") << j.dump();
    }

    // The clean end of a failed export: an error the user can read, no outputs, and nothing
    // left beside the outputs or in the temporary folder.
    void expectCleanFailure(const json& last, const std::string& outDir) {
        EXPECT_EQ(last["state"], "error") << last.dump();
        std::string err = last.value("error", "");
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.find('\0'), std::string::npos);
        EXPECT_FALSE(last.contains("outputs")) << last.dump();
        EXPECT_EQ(filesIn(outDir), std::vector<std::string>{}) << "partial or temporary files left";
        EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{}) << "temporary folder left";
        EXPECT_TRUE(app->waitForLog("export failed after", kPatience)) << app->stderrText();
    }
};

TEST_F(ExportFaults, FFmpegKilledMidExport) {
    std::string src = probeVia(*app, fixtures().basic).value("id", "");
    auto job = start(src, out.file("killed.mp4"));
    int pid = ffmpegPid();
    ASSERT_GT(pid, 0);
    waitMidExport(job);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    expectCleanFailure(follow(job), out.path());
}

TEST_F(ExportFaults, FileSizeLimitFailsLikeAFullDisk) {
    std::string src = probeVia(*app, fixtures().basic).value("id", "");
    // Every later child inherits the limit: ffmpeg's writes fail past 64 KiB.
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(app->pid()) + " --fsize=65536").c_str()), 0);
    auto job = start(src, out.file("limited.mp4"));
    expectCleanFailure(follow(job), out.path());
}

TEST_F(ExportFaults, OutputFolderRemovedMidExport) {
    std::string src = probeVia(*app, fixtures().basic).value("id", "");
    std::string dir = out.file("sub");
    fs::create_directories(dir);
    auto job = start(src, dir + "/gone.mp4");
    ASSERT_GT(ffmpegPid(), 0);
    waitMidExport(job);
    fs::remove_all(dir);
    auto last = follow(job);
    EXPECT_EQ(last["state"], "error") << last.dump();
    EXPECT_FALSE(last.value("error", "").empty());
    EXPECT_FALSE(fs::exists(dir + "/gone.mp4"));
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{});
    EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{});
}

TEST_F(ExportFaults, ReadOnlyOutputFolder) {
    std::string src = probeVia(*app, fixtures().basic).value("id", "");
    auto readOnly = [](const std::string& dir) { fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec); };

    // Read-only from the start: refused up front or a failed job, and nothing written.
    std::string before = out.file("before");
    fs::create_directories(before);
    readOnly(before);
    auto r = post(src, before + "/out.mp4");
    if (r.status == 200) {
        auto last = follow(json::parse(r.body)["jobId"]);
        EXPECT_EQ(last["state"], "error") << last.dump();
        EXPECT_FALSE(last.value("error", "").empty());
    } else {
        EXPECT_FALSE(json::parse(r.body).value("error", "").empty()) << r.body;
    }
    EXPECT_EQ(filesIn(before), std::vector<std::string>{});

    // Read-only while ffmpeg writes: the result cannot be moved into place, and the job says so.
    std::string during = out.file("during");
    fs::create_directories(during);
    auto job = start(src, during + "/out.mp4");
    ASSERT_GT(ffmpegPid(), 0);
    waitMidExport(job);
    readOnly(during);
    auto last = follow(job);
    EXPECT_EQ(last["state"], "error") << last.dump();
    EXPECT_NE(last.value("error", "").find("ermission denied"), std::string::npos) << last.dump();
    EXPECT_FALSE(fs::exists(during + "/out.mp4"));
    EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{});
}

TEST_F(ExportFaults, ProgramKilledMidExportLeavesThePreviousOutput) {
    std::string src = probeVia(*app, fixtures().basic).value("id", "");
    std::string target = out.file("previous.mp4");
    writeFile(target, "the previous export");
    auto job = start(src, target, true);
    int pid = ffmpegPid();
    ASSERT_GT(pid, 0);
    waitMidExport(job);
    ::kill(app->pid(), SIGKILL);
    app->waitExit(kPatience);
    // An orphaned ffmpeg would finish its output; only once it is gone is the target settled.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_NE(::kill(pid, 0), 0) << "ffmpeg still runs a minute after the program was killed";
    EXPECT_EQ(readFile(target), "the previous export");
}

TEST_F(ExportFaults, SourceDeletedAfterProbing) {
    std::string copy = out.file("source.mp4");
    copyFile(fixtures().basic, copy);
    std::string src = probeVia(*app, copy).value("id", "");
    ASSERT_FALSE(src.empty());
    fs::remove(copy);
    TempDir dest;
    auto r = post(src, dest.file("from-deleted.mp4"));
    if (r.status == 200) {
        auto last = follow(json::parse(r.body)["jobId"]);
        EXPECT_EQ(last["state"], "error") << last.dump();
        EXPECT_FALSE(last.value("error", "").empty());
    } else {
        EXPECT_TRUE(r.status == 400 || r.status == 404 || r.status == 409) << r.status << " " << r.body;
        EXPECT_FALSE(json::parse(r.body).value("error", "").empty());
    }
    EXPECT_EQ(filesIn(dest.path()), std::vector<std::string>{});
    EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{});
}

}  // namespace
