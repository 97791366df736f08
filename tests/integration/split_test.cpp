// Split exports: each clip saved as pieces every N seconds, at the source's chapters (named
// after them) or by size; copies meet at keyframes, smart cuts where asked.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/export_suite.hpp"
#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/stream_checks.hpp"
#include "support/track_source.hpp"

using namespace testing_support;
using nlohmann::json;

namespace {

// The first video frame's time and the video's length, from ffprobe.
std::pair<double, double> pieceSpan(const std::string& path) {
    auto probe = ffprobeJSON({"-select_streams", "v:0", "-show_entries", "packet=pts_time,duration_time"}, path);
    if (probe.contains("error")) return {-1, -1};
    double first = 1e9, last = -1e9;
    for (auto& p : probe.value("packets", json::array())) {
        const double t = std::stod(p.value("pts_time", "0"));
        first = std::min(first, t);
        last = std::max(last, t + std::stod(p.value("duration_time", "0")));
    }
    return {first, last - first};
}

class SplitExports : public TrackSourceSuite {
protected:
    json body(const std::string& name, const json& extra) {
        json b = {{"clips", {{{"src", id}, {"in", 0}, {"out", 4}}}}, {"output", out.file(name)}};
        b.update(extra);
        return b;
    }
};

TEST_F(SplitExports, PiecesTimesAndNames) {
    struct Case {
        const char* name;
        json extra;
        std::vector<std::string> files;
        std::vector<double> lengths;
        std::vector<double> moves;  // what the check says each piece's start moves back; copies only
    } cases[] = {
        // The source's keyframes are 23 ms after each whole second (its video starts late), so a
        // copy's inner cuts asked at 1.5 and 3 move back to the keyframes at 1.023 and 2.023, and
        // the chapter cut at 2 to 1.023.
        {"every.mkv", {{"mode", "copy"}, {"split", {{"every", 1.5}}}}, {"every_01.mkv", "every_02.mkv", "every_03.mkv"}, {1, 1, 2}, {0, 0.477, 0.977}},
        {"exact.mp4", {{"mode", "smart"}, {"split", {{"every", 1.5}}}}, {"exact_01.mp4", "exact_02.mp4", "exact_03.mp4"}, {1.5, 1.5, 1}, {}},
        {"chapters.mkv", {{"mode", "copy"}, {"split", {{"chapters", true}}}},
         {"chapters_01 Opening.mkv", "chapters_02 Ending.mkv"}, {1, 3}, {0, 0.977}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The dialog hears from the check how far each copied piece starts before its cut.
        auto check = json::parse(app->post("/api/export/check", body(c.name, c.extra).dump()).body);
        ASSERT_TRUE(check.value("ok", false)) << check.dump();
        if (c.moves.empty()) {
            EXPECT_FALSE(check.contains("pieceMoves")) << check.dump();
        } else {
            ASSERT_EQ(check["pieceMoves"].size(), c.moves.size()) << check.dump();
            for (size_t k = 0; k < c.moves.size(); k++) EXPECT_NEAR(check["pieceMoves"][k].get<double>(), c.moves[k], 0.005) << k;
            EXPECT_NE(check["warnings"].dump().find(fmt::format("file 2 {:.2f} s", c.moves[1])), std::string::npos)
                << check.dump();
        }
        auto reply = startExport(body(c.name, c.extra));
        ASSERT_TRUE(reply.contains("jobId")) << reply.dump();
        std::vector<std::string> want;
        for (auto& f : c.files) want.push_back(out.file(f));
        EXPECT_EQ(reply["outputs"], json(want));
        auto last = followJob(*events, reply["jobId"], nullptr, std::chrono::seconds(180));
        ASSERT_EQ(last.value("state", ""), "done") << last.dump();
        for (size_t k = 0; k < want.size(); k++) EXPECT_NEAR(pieceSpan(want[k]).second, c.lengths[k], 0.05) << want[k];
    }
}

TEST_F(SplitExports, BySizeAndRefusals) {
    const double mb = 0.05;
    auto reply = startExport(body("sized.mkv", {{"mode", "copy"}, {"split", {{"size", mb}}}}));
    ASSERT_TRUE(reply.contains("jobId")) << reply.dump();
    auto last = followJob(*events, reply["jobId"], nullptr, std::chrono::seconds(180));
    ASSERT_EQ(last.value("state", ""), "done") << last.dump();
    ASSERT_GE(reply["outputs"].size(), 2u);
    for (auto& f : reply["outputs"]) EXPECT_LE(std::filesystem::file_size(f.get<std::string>()), mb * 1e6 * 1.1) << f;

    struct Case {
        json split;
        std::string message;
    } cases[] = {
        {{{"every", 2}, {"chapters", true}}, "split: choose one of every, chapters and size"},
        {{{"every", 0.5}}, "split: pieces must be at least 1 second long, not 0.5"},
        {{{"size", 0.001}}, "split: pieces must be at least 0.01 MB, not 0.001"},
    };
    for (auto& c : cases) {
        auto r = app->post("/api/export", body("refused.mkv", {{"mode", "copy"}, {"split", c.split}}).dump());
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"), c.message);
    }
    auto r = app->post("/api/export", json({{"clips", {{{"src", probeVia(*app, fixtures().basic).value("id", "")}, {"in", 0}, {"out", 2}}}},
                                            {"mode", "copy"}, {"output", out.file("b.mp4")}, {"split", {{"chapters", true}}}})
                                          .dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("has no chapters to split at"), std::string::npos) << r.body;
}

}  // namespace
