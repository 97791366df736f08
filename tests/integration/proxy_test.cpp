// POST /api/proxy and the proxy job, end to end: events, files, restarts and refusals.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Asks the server for preview proxies and follows the jobs that make them through the event
// stream. A request is answered with a job id while a proxy has to be made, with "ready" once one
// exists, or with an error. The tests open the stream before they ask, so that a job's events have
// a listener from the start, and then check the final event against the files in the proxy folder.
// Keeping one home folder across two processes shows what survives a restart.
json proxy(const TrimoraProcess& p, const std::string& body, int* status = nullptr) {
    auto r = p.post("/api/proxy", body);
    if (status) *status = r.status;
    return json::parse(r.body);
}
json proxyOf(const TrimoraProcess& p, const std::string& id, int* status = nullptr) {
    return proxy(p, json{{"id", id}}.dump(), status);
}

TEST(Proxy, MadeOnceKeptAcrossRestartsRemadeWhenTouched) {
    TempDir home, src;
    copyFile(fixtures().mpeg2Small, src.file("old.mpg"));
    // The folder lies under the home given to both processes below, so what the first one makes is
    // there for the second.
    const std::string proxies = home.path() + "/.cache/trimora/proxies";
    std::string id, proxyFile;
    {
        TrimoraProcess p({.args = {}, .env = {}, .home = home.path()});
        ASSERT_TRUE(p.started()) << p.stderrText();
        auto events = openStream(p);
        id = probeVia(p, src.file("old.mpg"))["id"];

        auto first = proxyOf(p, id);
        ASSERT_TRUE(first.contains("jobId")) << first.dump();
        std::string jobId = first["jobId"];
        // The whole replies are compared, so the second must carry the same job id. This needs the
        // job to be unfinished at that moment.
        EXPECT_EQ(proxyOf(p, id), first) << "a second request joins the running job";

        std::vector<json> seen;
        auto last = followJob(*events, jobId, &seen);
        EXPECT_EQ(last["state"], "done") << last.dump();
        EXPECT_EQ(last["kind"], "proxy");
        EXPECT_EQ(last["title"], "Preview of old.mpg");
        EXPECT_EQ(last["sourceId"], id);
        EXPECT_DOUBLE_EQ(last["progress"].get<double>(), 1.0);

        auto files = filesIn(proxies);
        ASSERT_EQ(files.size(), 1u) << "no part file may remain";
        proxyFile = proxies + "/" + files[0];
        EXPECT_EQ(files[0].size(), 24u);  // 20 hex digits + ".mp4"

        // With the job done, the same request no longer starts anything: it reports the file as
        // ready and carries no job id.
        EXPECT_EQ(proxyOf(p, id), (json{{"ready", true}}));
        auto served = p.get("/api/media/" + id + "?proxy=1");
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.header("content-type"), "video/mp4");
        EXPECT_EQ(served.body, readFile(proxyFile));
        // The source itself is still what the plain address serves.
        EXPECT_EQ(p.get("/api/media/" + id).body.size(), fs::file_size(src.file("old.mpg")));
    }
    {
        TrimoraProcess p({.args = {}, .env = {}, .home = home.path()});
        ASSERT_TRUE(p.started());
        // The new process has to probe the file before it is asked about it, and must arrive at
        // the same id, or the kept proxy could not be matched to its source.
        ASSERT_EQ(probeVia(p, src.file("old.mpg"))["id"], id);
        EXPECT_EQ(proxyOf(p, id), (json{{"ready", true}}));

        // A touched source is a new version with a proxy of its own.
        fs::last_write_time(src.file("old.mpg"), fs::last_write_time(src.file("old.mpg")) + 5s);
        // Only the modification time has changed. Probing again shows the server the new time,
        // while the request below still uses the old id.
        probeVia(p, src.file("old.mpg"));
        auto events = openStream(p);
        auto again = proxyOf(p, id);
        ASSERT_TRUE(again.contains("jobId")) << again.dump();
        EXPECT_EQ(followJob(*events, again["jobId"])["state"], "done");
        // The second proxy has its own file name even though the source id is the same, so it lies
        // beside the first one instead of overwriting it.
        EXPECT_EQ(filesIn(proxies).size(), 2u);
        EXPECT_TRUE(fs::exists(proxyFile)) << "proxy files are never deleted";
    }
}

TEST(Proxy, CancelledJobLeavesNoFile) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    // The cancel has to arrive while the job is still running, so this source must take longer to
    // encode than the requests in between.
    std::string id = probeVia(p, fixtures().mpeg2HD)["id"];
    std::string jobId = proxyOf(p, id)["jobId"];
    ASSERT_FALSE(jobId.empty());
    EXPECT_EQ(p.post("/api/job/cancel", json{{"id", jobId}}.dump()).body, "{\"ok\":true}\n");
    auto last = followJob(*events, jobId);
    EXPECT_EQ(last["state"], "canceled") << last.dump();
    // The folder is read right after the final event, so the partial output must already be gone
    // when "canceled" is announced.
    EXPECT_TRUE(filesIn(p.home() + "/.cache/trimora/proxies").empty());
    // Nothing is ready, so the next request starts over.
    EXPECT_TRUE(proxyOf(p, id).contains("jobId"));
}

TEST(Proxy, Refusals) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    int status = 0;
    // An empty body, broken JSON, an id of the wrong type and an id nobody has probed are answered
    // alike.
    for (std::string body : {"", "{broken", R"({"id": 5})", R"({"id": "0123456789ab"})"}) {
        EXPECT_EQ(proxy(p, body, &status), (json{{"error", "unknown source"}})) << body;
        EXPECT_EQ(status, 404) << body;
    }
}

// An ffmpeg without libx264: listed encoders lack it, and asking for it fails. The
// encoder listing can be slowed down to catch the window before detection ends.
std::string noX264(const TempDir& d, const std::string& listingDelay) {
    // The shell tries the patterns in order: the encoder listing is passed on without its libx264
    // lines, any other call that mentions libx264 fails with a message on stderr, and the rest
    // goes to the ffmpeg found on the PATH.
    writeScript(d.file("ffmpeg"), "#!/bin/sh\ncase \"$*\" in\n"
                                  "  *-encoders*) sleep " + listingDelay + "; ffmpeg \"$@\" | grep -v libx264;;\n"
                                  "  *libx264*) echo \"Unknown encoder 'libx264'\" >&2; exit 1;;\n"
                                  "  *) exec ffmpeg \"$@\";;\nesac\n");
    return d.file("ffmpeg");
}

TEST(Proxy, WithoutLibx264) {
    TempDir d;
    {
        TrimoraProcess p({.args = {"--ffmpeg", noX264(d, "0")}, .env = {}, .home = {}});
        ASSERT_TRUE(p.started());
        // Waits up to 400 times 50 ms, 20 seconds, for the encoder list to be read. Asking earlier
        // would start a job, as in the second block, instead of giving this refusal.
        for (int i = 0; i < 400 && !json::parse(p.get("/api/info").body)["codecsReady"].get<bool>(); i++)
            std::this_thread::sleep_for(50ms);
        std::string id = probeVia(p, fixtures().mpeg2Small)["id"];
        int status = 0;
        EXPECT_EQ(proxyOf(p, id, &status),
                  (json{{"error", "this ffmpeg build has no H.264 encoder (libx264) for previews"}}));
        EXPECT_EQ(status, 500);
    }
    {
        // Before detection has finished the job is tried, and fails with ffmpeg's words.
        TrimoraProcess p({.args = {"--ffmpeg", noX264(d, "30")}, .env = {}, .home = {}});
        ASSERT_TRUE(p.started());
        auto events = openStream(p);
        std::string id = probeVia(p, fixtures().mpeg2Small)["id"];
        // The listing sleeps for 30 seconds, so this request comes while the server does not yet
        // know that the encoder is absent.
        auto r = proxyOf(p, id);
        ASSERT_TRUE(r.contains("jobId")) << r.dump();
        auto last = followJob(*events, r["jobId"]);
        EXPECT_EQ(last["state"], "error");
        // The job's error is the line the script wrote to stderr, passed on word for word.
        EXPECT_EQ(last["error"], "Unknown encoder 'libx264'");
    }
}

TEST(Proxy, AudioOnlySourceGetsASoundOnlyProxy) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto events = openStream(p);
    std::string id = probeVia(p, fixtures().audioOnly)["id"];
    auto r = proxyOf(p, id);
    ASSERT_TRUE(r.contains("jobId"));
    EXPECT_EQ(followJob(*events, r["jobId"])["state"], "done");
    auto files = filesIn(p.home() + "/.cache/trimora/proxies");
    ASSERT_EQ(files.size(), 1u);
    // The finished proxy is probed like any other source, which shows that its one stream is sound
    // and that no picture was added.
    auto probe = probeVia(p, p.home() + "/.cache/trimora/proxies/" + files[0]);
    EXPECT_TRUE(probe["video"].is_null());
    EXPECT_EQ(probe["audio"].size(), 1u);
}

}  // namespace
