// Which sources the page plays through the live remux, with which codecs, and the remux's arguments.
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "media/live_remux.hpp"

namespace {

// An empty `video` or `audio` codec name leaves that stream out, which is how the tables describe
// silent or pictureless sources. The indexes are fixed, video 0 and audio 1, so the argument
// checks can expect `0:1` for the sound.
Media source(const std::string& format, const std::string& video, const std::string& profile, const std::string& pixFmt,
             const std::string& audio) {
    Media m;
    m.Path = "/v/in";
    m.Format = format;
    m.Duration = 60;
    if (!video.empty()) {
        Stream v;
        v.Index = 0;
        v.Type = "video";
        v.Codec = video;
        v.Profile = profile;
        v.PixFmt = pixFmt;
        m.Video = v;
    }
    if (!audio.empty()) {
        Stream a;
        a.Index = 1;
        a.Type = "audio";
        a.Codec = audio;
        m.Audio.push_back(a);
    }
    return m;
}

const std::string kMkv = "matroska,webm", kMov = "mov,mp4,m4a,3gp,3g2,mj2";

}  // namespace

// A plan is expected when the picture is one of the playable kinds and either the container or the
// sound keeps the file from playing directly. Sound the browser already decodes is copied: AAC in
// mpegts keeps `copyAudio` true, while AC-3 in Matroska becomes `mp4a.40.2` with `copyAudio`
// false. `source` sets no level, so the three H.264 profiles differ only in the first four digits
// after `avc1.` and share the ending.
TEST(LivePlan, OnlyAPictureTheBrowserDecodesInAContainerOrWithSoundItDoesNot) {
    struct Case {
        std::string format, video, profile, pixFmt, audio;
        std::optional<std::string> codecs;  // nullopt: no remux
        bool copyAudio = false;
    } cases[] = {
        {kMkv, "h264", "High", "yuv420p", "ac3", "avc1.640033,mp4a.40.2"},
        {kMkv, "h264", "Main", "yuv420p", "dts", "avc1.4d4033,mp4a.40.2"},
        {kMkv, "h264", "Constrained Baseline", "yuv420p", "pcm_s16le", "avc1.42e033,mp4a.40.2"},
        {kMkv, "h264", "High", "yuv420p", "aac", std::nullopt},  // plays as it is
        {kMkv, "h264", "High", "yuv420p", "", std::nullopt},
        {kMov, "h264", "High", "yuv420p", "pcm_s24le", std::nullopt},  // Chromium plays PCM from MOV
        {kMov, "h264", "High", "yuv420p", "ac3", "avc1.640033,mp4a.40.2"},
        {"avi", "h264", "High", "yuv420p", "mp3", "avc1.640033,mp4a.6B", true},  // container only: sound copied
        {"mpegts", "h264", "High", "yuv420p", "aac", "avc1.640033,mp4a.40.2", true},
        {"mpegts", "h264", "High", "yuv420p", "", "avc1.640033"},
        {"flv", "vp9", "Profile 0", "yuv420p", "opus", "vp09.00.51.08,opus", true},
        {kMkv, "av1", "Main", "yuv420p10le", "ac3", "av01.0.13M.10,mp4a.40.2"},
        // Pictures Chromium cannot decode keep the preview copy.
        {kMkv, "h264", "High 10", "yuv420p10le", "ac3", std::nullopt},
        {kMkv, "h264", "High 4:2:2", "yuv422p", "ac3", std::nullopt},
        {kMkv, "hevc", "Main", "yuv420p", "ac3", std::nullopt},
        {"mpeg", "mpeg2video", "Main", "yuv420p", "mp2", std::nullopt},
        {"wav", "", "", "", "pcm_s16le", std::nullopt},  // no picture
    };
    for (const auto& c : cases) {
        auto plan = livePlan(source(c.format, c.video, c.profile, c.pixFmt, c.audio));
        std::string what = c.format + " " + c.video + " " + c.profile + " " + c.audio;
        // The assertion ends the test on a mismatch, so `*c.codecs` below is reached only when
        // both the plan and the expected codecs exist.
        ASSERT_EQ(plan.has_value(), c.codecs.has_value()) << what;
        if (!plan) continue;
        EXPECT_EQ(plan->codecs, *c.codecs) << what;
        EXPECT_EQ(plan->copyAudio, c.copyAudio) << what;
    }
}

TEST(LivePlan, ArgumentsSeekOnlyPastTheStartAndTranscodeOnlyWhatThePlanSays) {
    auto m = source(kMkv, "h264", "High", "yuv420p", "ac3");
    auto plan = *livePlan(m);
    // Looks for the words as one unbroken run, because ffmpeg options depend on their neighbours:
    // a value must follow its option, and input options must come before their `-i`.
    auto has = [](const std::vector<std::string>& a, std::vector<std::string> run) {
        return std::search(a.begin(), a.end(), run.begin(), run.end()) != a.end();
    };
    auto fromStart = liveRemuxArgs(m, plan, 0);
    // A start of 0 must give no `-ss` at all, not a seek to zero.
    EXPECT_EQ(std::count(fromStart.begin(), fromStart.end(), "-ss"), 0);
    EXPECT_TRUE(has(fromStart, {"-c:v", "copy"}));
    EXPECT_TRUE(has(fromStart, {"-map", "0:1", "-c:a", "aac"}));
    EXPECT_EQ(fromStart.back(), "pipe:1");
    // The seek goes before the input, on the file's clock (ffmpeg adds the start time itself).
    m.StartTime = 2.5;
    // The file's start time is now 2.5, yet 12.25 must come out unchanged, neither 14.75 nor 9.75.
    auto later = liveRemuxArgs(m, plan, 12.25);
    EXPECT_TRUE(has(later, {"-ss", "12.250000", "-copyts", "-i", "/v/in"}));

    auto ts = source("mpegts", "h264", "High", "yuv420p", "aac");
    EXPECT_TRUE(has(liveRemuxArgs(ts, *livePlan(ts), 0), {"-map", "0:1", "-c:a", "copy"}));
}
