// An output whose name is near the system's file-name limit is written: the staging file
// beside it must not need a longer name than the output itself.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(LongOutputName, NamesNearTheLimitAreWritten) {
    TempDir out;
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();
    auto events = openStream(p);
    const std::string id = probeVia(p, fixtures().basic).value("id", "");
    ASSERT_FALSE(id.empty());
    for (size_t len : {242u, 250u, 255u}) {  // bytes, with ".mp4"
        const std::string output = out.file(std::string(len - 4, 'n') + ".mp4");
        auto r = p.post("/api/export", json{{"clips", {{{"src", id}, {"in", 0}, {"out", 1}}}},
                                            {"mode", "copy"},
                                            {"join", true},
                                            {"output", output}}
                                               .dump());
        ASSERT_EQ(r.status, 200) << r.body;
        auto last = followJob(*events, json::parse(r.body)["jobId"]);
        EXPECT_EQ(last.value("state", ""), "done") << len << ": " << last.dump();
        EXPECT_TRUE(fs::exists(output)) << len;
    }
}
