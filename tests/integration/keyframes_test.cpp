// GET /api/keyframes: scanned once in the background, polled by the page.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Checks the keyframe times that a real server reports for a source. A file has to be probed
// first, because the request names it by the id the probe returns; waitDone then polls through
// this helper until the answer is no longer pending. One test compares times for several fixtures,
// the other makes the scan fail and expects that error to stay.
json keyframes(const TrimoraProcess& p, const std::string& id, int* status = nullptr) {
    auto r = p.get("/api/keyframes?id=" + id);
    if (status) *status = r.status;
    return json::parse(r.body);
}

// Polls 600 times, 50 ms apart, so about 30 seconds, then returns a status of its own that makes
// the caller's comparison fail instead of hanging.
json waitDone(const TrimoraProcess& p, const std::string& id) {
    for (int i = 0; i < 600; i++) {
        auto j = keyframes(p, id);
        if (j["status"] != "pending") return j;
        EXPECT_EQ(j, (json{{"status", "pending"}, {"error", ""}}));
        std::this_thread::sleep_for(50ms);
    }
    return json{{"status", "timed out"}};
}

TEST(Keyframes, FixedGopGivesWholeSeconds) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto basic = probeVia(p, fixtures().basic);
    auto j = waitDone(p, basic["id"]);
    EXPECT_EQ(j["status"], "done");
    EXPECT_EQ(j["error"], "");
    EXPECT_EQ(j["times"], (json{0.0, 1.0, 2.0}));
    // One run of 90 frames, each 1/30 s long: 3 s in all, which fits keyframes at 0, 1 and 2.
    EXPECT_EQ(j["frames"]["runs"], (json{{90, 1.0 / 30}})) << j;

    // Times count from the source's start, which is 1.4 s into this stream.
    auto offset = probeVia(p, fixtures().startOffset);
    EXPECT_EQ(waitDone(p, offset["id"])["times"], (json{0.0, 1.0}));

    auto audio = probeVia(p, fixtures().audioOnly);
    // Without video the very first answer is already done, so there is no polling here.
    EXPECT_EQ(keyframes(p, audio["id"]), (json{{"status", "done"}, {"times", json::array()}}));

    int status = 0;
    EXPECT_EQ(keyframes(p, "0123456789ab", &status), (json{{"error", "unknown source"}}));
    EXPECT_EQ(status, 404);
    EXPECT_EQ(keyframes(p, "", &status), (json{{"error", "unknown source"}}));
    EXPECT_EQ(status, 404);
}

TEST(Keyframes, OneScanAndAFailureStays) {
    TempDir d;
    // Probes through the real ffprobe; the packet scan is logged, slow, and fails.
    writeScript(d.file("ffprobe"), "#!/bin/sh\ncase \"$*\" in *packet=pts,dts,duration,flags*)\n  echo scan >> " + d.file("scans") +
                                       "\n  sleep 0.5\n  echo 'scan exploded' >&2\n  exit 1;;\nesac\nexec ffprobe \"$@\"\n");
    TrimoraProcess p({.args = {"--ffprobe", d.file("ffprobe")}, .env = {}, .home = {}});
    ASSERT_TRUE(p.started()) << p.stderrText();
    std::string id = probeVia(p, fixtures().basic)["id"];

    // Three requests at once must share one scan; the single line in the scans file proves it at
    // the end.
    std::vector<std::thread> first;
    for (int i = 0; i < 3; i++) first.emplace_back([&] { keyframes(p, id); });
    for (auto& t : first) t.join();
    auto failed = waitDone(p, id);
    EXPECT_EQ(failed, (json{{"status", "error"}, {"error", "scan exploded"}}));

    // Probing again does not bring the index back to life.
    EXPECT_EQ(probeVia(p, fixtures().basic)["id"], id);
    EXPECT_EQ(keyframes(p, id), failed);
    EXPECT_EQ(readFile(d.file("scans")), "scan\n");
}

}  // namespace
