// The audio level of exports: EBU R128 normalisation measured in a first pass and applied in
// the second, and a plain volume change; copies re-encode the audio only, their picture copied.
#include <gtest/gtest.h>

#include <regex>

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

// Integrated loudness of one audio stream as ffmpeg's ebur128 meter reads it (LUFS).
// `range`: the input options that read part of the file ("-ss", "-t").
double integratedLoudness(const std::string& path, int audio, std::vector<std::string> range = {}) {
    std::vector<std::string> args = std::move(range);
    args.insert(args.end(), {"-i", path, "-map", "0:a:" + std::to_string(audio), "-af", "ebur128", "-f", "null", "-"});
    const std::string text = ffmpegReport(args);
    const auto summary = text.rfind("Summary:");
    std::smatch m;
    const std::string tail = summary == std::string::npos ? "" : text.substr(summary);
    if (!std::regex_search(tail, m, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) return 999;
    return std::stod(m[1]);
}

std::string audioCodec(const std::string& path) {
    auto s = ffprobeJSON({"-select_streams", "a:0", "-show_entries", "stream=codec_name"}, path).value("streams", json::array());
    return s.empty() ? "" : s[0].value("codec_name", "");
}

class LoudnessExports : public TrackSourceSuite {
protected:
    json body(const std::string& name, const json& extra) {
        json b = {{"clips", {{{"src", id}, {"in", 0.5}, {"out", 3.5}}}}, {"join", true}, {"output", out.file(name)}};
        b.update(extra);
        return b;
    }
    json run(const json& b) {
        auto last = runExport(b);
        EXPECT_EQ(last.value("state", ""), "done") << last.dump();
        return last;
    }
    // The job's measurements as "output track", and each one's integrated loudness against the
    // source's audio track `track - 1` over the clip as ebur128 reads it.
    std::vector<std::string> checkMeasured(const json& job) {
        std::vector<std::string> seen;
        for (auto& l : job.value("loudness", json::array())) {
            const int track = l.value("track", 0);
            seen.push_back(fmt::format("{} {}", l.value("output", 0), track));
            EXPECT_NEAR(l.value("integrated", 0.0), integratedLoudness(trackSource(), track - 1, {"-ss", "0.5", "-t", "3"}), 0.5)
                << l.dump();
            EXPECT_LT(l.value("truePeak", 0.0), 0) << l.dump();
            EXPECT_GE(l.value("range", -1.0), 0) << l.dump();
        }
        return seen;
    }
};

TEST_F(LoudnessExports, NormalisedToTheTarget) {
    const json encode = {{"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "ultrafast"}, {"acodec", "aac"}};
    struct Case {
        const char* name;
        json extra;
        double target;
    } cases[] = {
        {"encoded.mp4", encode, -16},
        {"copied.mkv", {{"mode", "copy"}}, -23},
        {"smart.mp4", {{"mode", "smart"}}, -16},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json extra = c.extra;
        extra["loudness"] = {{"target", c.target}, {"truePeak", -1}};
        auto job = run(body(c.name, extra));
        EXPECT_NEAR(integratedLoudness(out.file(c.name), 0), c.target, 0.5);
        // What the first pass measured reaches the job's record.
        EXPECT_EQ(checkMeasured(job), std::vector<std::string>{"1 1"}) << job.dump();
    }
    // Both kept tracks are measured and brought to the target, each on its own.
    json both = {{"mode", "copy"}, {"loudness", {{"target", -23}, {"truePeak", -1}}},
                 {"tracks", {{id, {{{"index", 1}}, {{"index", 2}}}}}}};
    EXPECT_EQ(checkMeasured(run(body("both.mkv", both))), (std::vector<std::string>{"1 1", "1 2"}));
    // Separate files are measured each on its own, numbered by the file.
    json halves = body("half.mkv", {{"mode", "copy"}, {"join", false}, {"loudness", {{"target", -16}, {"truePeak", -1}}}});
    halves["clips"] = {{{"src", id}, {"in", 0.5}, {"out", 3.5}}, {{"src", id}, {"in", 0.5}, {"out", 3.5}}};
    EXPECT_EQ(checkMeasured(run(halves)), (std::vector<std::string>{"1 1", "2 1"}));
    // A plain volume change measures nothing.
    EXPECT_FALSE(run(body("gain.mkv", {{"mode", "copy"}, {"volume", -3}})).contains("loudness"));
    EXPECT_NEAR(integratedLoudness(out.file("both.mkv"), 0), -23, 0.5);
    EXPECT_NEAR(integratedLoudness(out.file("both.mkv"), 1), -23, 0.5);
}

// A copy with its audio re-encoded keeps the plain copy's video packets, byte for byte.
TEST_F(LoudnessExports, CopiesKeepTheirPicture) {
    run(body("plain.mkv", {{"mode", "copy"}}));
    run(body("quieter.mkv", {{"mode", "copy"}, {"volume", -6}}));
    run(body("louder.mp4", {{"mode", "copy"}, {"volume", 3}}));
    run(body("plain.mp4", {{"mode", "copy"}}));
    EXPECT_EQ(videoPacketHash(out.file("quieter.mkv")), videoPacketHash(out.file("plain.mkv")));
    EXPECT_EQ(videoPacketHash(out.file("louder.mp4")), videoPacketHash(out.file("plain.mp4")));
    EXPECT_EQ(audioCodec(out.file("quieter.mkv")), "aac");
    const double plain = integratedLoudness(out.file("plain.mkv"), 0);
    EXPECT_NEAR(integratedLoudness(out.file("quieter.mkv"), 0), plain - 6, 0.5);
    EXPECT_NEAR(integratedLoudness(out.file("louder.mp4"), 0), plain + 3, 0.5);
}

// Audio-only exports get the same level chain, re-encoded or copied (the copy's audio re-encoded).
TEST_F(LoudnessExports, AudioOnly) {
    struct Case {
        const char* name;
        json extra;
        double target;
    } cases[] = {
        {"encoded.m4a", {{"mode", "encode"}, {"acodec", "aac"}}, -16},
        {"encoded.flac", {{"mode", "encode"}, {"acodec", "flac"}}, -23},
        {"copied.m4a", {{"mode", "copy"}}, -23},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json extra = c.extra;
        extra.update({{"noVideo", true}, {"loudness", {{"target", c.target}, {"truePeak", -1}}}});
        EXPECT_EQ(checkMeasured(run(body(c.name, extra))), std::vector<std::string>{"1 1"});
        EXPECT_NEAR(integratedLoudness(out.file(c.name), 0), c.target, 0.5);
        EXPECT_EQ(ffprobeJSON({"-show_streams"}, out.file(c.name)).value("streams", json::array()).size(), 1u);
    }
    // Both kept tracks, each brought to the target on its own.
    run(body("both.mka", {{"mode", "encode"}, {"acodec", "libopus"}, {"noVideo", true},
                          {"loudness", {{"target", -23}, {"truePeak", -1}}}, {"tracks", {{id, {{{"index", 1}}, {{"index", 2}}}}}}}));
    EXPECT_NEAR(integratedLoudness(out.file("both.mka"), 0), -23, 0.5);
    EXPECT_NEAR(integratedLoudness(out.file("both.mka"), 1), -23, 0.5);
    // A volume change alone, against the same export without it.
    run(body("plain.m4a", {{"mode", "encode"}, {"acodec", "aac"}, {"noVideo", true}}));
    run(body("quieter.m4a", {{"mode", "encode"}, {"acodec", "aac"}, {"noVideo", true}, {"volume", -6}}));
    EXPECT_NEAR(integratedLoudness(out.file("quieter.m4a"), 0), integratedLoudness(out.file("plain.m4a"), 0) - 6, 0.5);
}

TEST_F(LoudnessExports, Refusals) {
    struct Case {
        json extra;
        std::string message;
    } cases[] = {
        {{{"volume", 80}}, "volume must be between -60 and 60 dB, not 80"},
        {{{"loudness", {{"target", 0}}}}, "loudness target must be between -70 and -5 LUFS, not 0"},
        {{{"loudness", {{"target", -16}, {"truePeak", 2}}}}, "true peak must be between -9 and 0 dBTP, not 2"},
    };
    for (auto& c : cases) {
        json b = body("refused.mkv", {{"mode", "copy"}});
        b.update(c.extra);
        auto r = app->post("/api/export", b.dump());
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"), c.message);
    }
}

}  // namespace
