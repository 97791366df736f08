// Chosen tracks in exports: which audio and subtitle tracks are kept, their order and default
// flags in every mode, and an embedded text subtitle track burned in as captions.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/export_suite.hpp"
#include "support/ffprobe_json.hpp"
#include "support/fixtures.hpp"
#include "support/job_events.hpp"
#include "support/stream_checks.hpp"
#include "support/track_source.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;
using S = TrackSourceStreams;

namespace {

// A report with no "streams" key gives an empty array, so the caller compares an empty list with
// the expected one and the mismatch shows up as an ordinary test failure.
json probeTracks(const std::string& path) { return ffprobeJSON({"-show_streams"}, path).value("streams", json::array()); }

// "audio deu default" per stream after the video: kind, language, and the flag when set.
std::vector<std::string> trackSummary(const json& streams) {
    // Lines keep the order of the streams in the file, so comparing this list with the expected
    // one checks the order of the tracks as well as their presence.
    std::vector<std::string> v;
    for (auto& s : streams) {
        // Only video is passed over. A data stream in the output would add a line of its own and
        // fail the comparison, which is how an unwanted chapter track in an MP4 would be noticed.
        if (s["codec_type"] == "video") continue;
        // Missing fields get a placeholder instead of an exception: "?" for the kind or codec, "-"
        // for the language. An MP3 stream without a language tag therefore reads "audio mp3 -".
        std::string line = s.value("codec_type", "?") + " " + s.value("codec_name", "?") + " " +
                           s.value("tags", json::object()).value("language", "-");
        if (s["disposition"].value("default", 0) == 1) line += " default";
        v.push_back(line);
    }
    return v;
}

// Zero crossings per sample of one audio stream: the 880 Hz track has twice the 440 Hz one's.
double zeroCrossings(const std::string& path, int audio) {
    // The audio number counts audio streams only, so 1 means the second audio stream whatever its
    // index in the file. A sine crosses zero twice per period, giving 2 * frequency / sample rate:
    // at 48 kHz about 0.037 for 880 Hz and 0.018 for 440 Hz. The tests' limits of 0.03 and 0.025
    // lie between these two, with room for what a lossy codec changes.
    const std::string text = ffmpegReport({"-i", path, "-map", "0:a:" + std::to_string(audio), "-af",
                                           "astats=measure_overall=none:measure_perchannel=Zero_crossings_rate", "-f",
                                           "null", "-"});
    std::smatch m;
    // No real rate is negative, so when ffmpeg printed no measurement the -1 fails the check for
    // more than 0.03.
    if (!std::regex_search(text, m, std::regex(R"(Zero crossings rate: ([0-9.]+))"))) return -1;
    return std::stod(m[1]);
}

// Requests name the source by the inherited id, both in the clip list and as the key of the track
// choice. The two helpers keep those in step, so a test only writes the times and the tracks it
// wants.
class TrackExports : public TrackSourceSuite {
protected:
    // Times are seconds in the source: clip(0.5, 1.5) is one second long.
    json clip(double in, double out) const { return {{"src", id}, {"in", in}, {"out", out}}; }
    // The choice is an object keyed by source id, holding one list per source. The order of that
    // list is the order the tracks are expected to have in the output.
    json tracks(const json& picks) const { return {{id, picks}}; }
};

// German first and default, English second; the text track default, the picture track kept.
TEST_F(TrackExports, ChosenTracksInEveryMode) {
    // In the source English is stream 1 and German stream 2, so naming German first asks for a
    // real reorder and not merely a selection.
    const json picks = json::array({{{"index", S::german}, {"keep", true}, {"default", true}},
                                    {{"index", S::english}, {"keep", true}, {"default", false}},
                                    {{"index", S::text}, {"keep", true}, {"default", true}},
                                    {{"index", S::pictures}, {"keep", true}, {"default", false}}});
    const std::vector<std::string> mkv = {"audio aac deu default", "audio aac eng", "subtitle subrip eng default",
                                          "subtitle hdmv_pgs_subtitle fra"};
    // MP4 takes text as mov_text and no PGS; a smart cut keeps text subtitles only.
    const std::vector<std::string> mp4 = {"audio aac deu default", "audio aac eng", "subtitle mov_text eng default"};
    const std::vector<std::string> smartMkv = {"audio aac deu default", "audio aac eng", "subtitle subrip eng default"};
    // The name doubles as the output file name, so its extension decides the container, and as the
    // trace that tells which case failed. The body holds only what differs between modes.
    struct Case {
        const char* name;
        json body;
        std::vector<std::string> want;
    } cases[] = {
        {"copy.mkv", {{"mode", "copy"}}, mkv},
        {"copy.mp4", {{"mode", "copy"}}, mp4},
        {"smart.mkv", {{"mode", "smart"}}, smartMkv},
        {"encode.mkv",
         {{"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "ultrafast"}, {"acodec", "aac"}, {"abitrate", 64}},
         {"audio aac deu default", "audio aac eng", "subtitle subrip eng default", "subtitle hdmv_pgs_subtitle fra"}},
        {"encode.mp4",
         {{"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "ultrafast"}, {"acodec", "aac"}, {"abitrate", 64}},
         mp4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = c.body;
        // The fields shared by all cases are merged into a copy of the case's body, so every mode
        // gets the same clip and the same track choice.
        body.update({{"clips", {clip(0.6, 3.4)}}, {"join", true}, {"output", out.file(c.name)}, {"tracks", tracks(picks)}});
        auto last = runExport(body);
        // A failed export leaves nothing worth probing, so this ends the whole test, including the
        // cases still to come. The last event is printed because it describes the failure.
        ASSERT_EQ(last.value("state", ""), "done") << last.dump();
        EXPECT_EQ(trackSummary(probeTracks(out.file(c.name))), c.want);
        // The first audio stream is the 880 Hz German track, the second the 440 Hz English one.
        EXPECT_GT(zeroCrossings(out.file(c.name), 0), 0.03);
        // Tags and flags are metadata and could be right on the wrong sound. Measuring the pitch
        // of both streams shows that the audio moved together with its language tag.
        EXPECT_LT(zeroCrossings(out.file(c.name), 1), 0.025);
    }
}

// Covers what a choice leaves out: tracks marked as not kept must vanish, and a kept track without
// a "default" field must not gain the flag. The joins then check that the choice survives putting
// two separate clips together.
TEST_F(TrackExports, DroppedTracksAndJoins) {
    // Only the German track and the pictures; no flag asked, so none is set.
    const json picks = json::array({{{"index", S::english}, {"keep", false}},
                                    {{"index", S::german}, {"keep", true}},
                                    {{"index", S::text}, {"keep", false}},
                                    {{"index", S::pictures}, {"keep", true}}});
    auto last = runExport({{"clips", {clip(1, 3)}}, {"mode", "copy"}, {"join", true}, {"output", out.file("few.mkv")},
                           {"tracks", tracks(picks)}});
    ASSERT_EQ(last.value("state", ""), "done") << last.dump();
    // The comparison is exact, so it also proves that the English audio and the text subtitles are
    // gone.
    EXPECT_EQ(trackSummary(probeTracks(out.file("few.mkv"))),
              (std::vector<std::string>{"audio aac deu", "subtitle hdmv_pgs_subtitle fra"}));

    // A join of two clips, each mode keeping the chosen audio in the chosen order.
    const json both = json::array({{{"index", S::german}, {"default", true}}, {{"index", S::english}}});
    for (std::string mode : {"copy", "smart", "encode"}) {
        SCOPED_TRACE(mode);
        const std::string file = out.file("join-" + mode + ".mkv");
        // One body serves all three modes, so the codec fields are sent for copy and smart as
        // well. The clips leave out the second from 1 to 2, which makes this a true join and not
        // one continuous range.
        json body = {{"clips", {clip(0, 1), clip(2, 3.5)}}, {"mode", mode}, {"join", true},
                     {"output", file}, {"tracks", tracks(both)}, {"vcodec", "libx264"}, {"speed", "ultrafast"},
                     {"acodec", "aac"}};
        auto done = runExport(body);
        ASSERT_EQ(done.value("state", ""), "done") << done.dump();
        auto summary = trackSummary(probeTracks(file));
        // Guards the two index accesses below. It asks for at least two because the choice says
        // nothing about the subtitle tracks, and this test leaves open whether they follow the
        // audio.
        ASSERT_GE(summary.size(), 2u);
        EXPECT_EQ(summary[0], "audio aac deu default");
        EXPECT_EQ(summary[1], "audio aac eng");
        EXPECT_GT(zeroCrossings(file, 0), 0.03);
    }
}

// Each bad choice must be turned down in the reply to the request itself, with status 400 and an
// exact message. The requests are therefore posted directly instead of going through runExport,
// which the other tests use to reach a job's final state.
TEST_F(TrackExports, RefusedChoices) {
    // The extra fields hold the single mistake of each case. They are merged into a request that
    // is otherwise complete, so the refusal can be put down to them.
    struct Case {
        const char* name;
        json extra;
        std::string message;
    } cases[] = {
        {"no such stream", {{"tracks", tracks({{{"index", 9}}})}}, "tracks: tracks-v1.mkv has no audio or subtitle track with index 9"},
        {"the video", {{"tracks", tracks({{{"index", S::video}}})}}, "tracks: tracks-v1.mkv has no audio or subtitle track with index 0"},
        {"twice", {{"tracks", tracks({{{"index", S::german}}, {{"index", S::german}}})}}, "tracks: track 2 of tracks-v1.mkv is listed twice"},
        {"burn in pictures", {{"captionTracks", {{id, S::pictures}}}},
         "subtitle track 4 of tracks-v1.mkv is made of pictures (hdmv_pgs_subtitle), which cannot be burned in as "
         "captions; choose a text subtitle track or an SRT file"},
        {"burn in audio", {{"captionTracks", {{id, S::english}}}}, "tracks-v1.mkv has no subtitle track with index 1"},
    };
    for (auto& c : cases) {
        json body = {{"clips", {clip(0, 1)}}, {"mode", "encode"}, {"vcodec", "libx264"}, {"acodec", "aac"},
                     {"output", out.file("refused.mkv")}};
        body.update(c.extra);
        auto r = app->post("/api/export", body.dump());
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        // A reply object without an "error" field yields "?", which equals none of the expected
        // messages.
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"), c.message) << c.name;
    }
    // The track chosen here is the text one, which can be burned in, so the refusal is about the
    // mode: captions change the pictures, and a copy does not encode them again.
    auto r = app->post("/api/export", json({{"clips", {clip(0, 1)}}, {"mode", "copy"}, {"output", out.file("c.mkv")},
                                            {"captionTracks", {{id, S::text}}}})
                                          .dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"),
              "lossless export cannot add captions; choose Re-encode or Animated GIF to burn them in");
}

// A re-encoded audio-only export keeps the tracks chosen, one stream each, where the container
// holds several; elsewhere only one.
TEST_F(TrackExports, AudioOnlyReencodeKeepsTheChoice) {
    const json germanFirst = json::array({{{"index", S::german}, {"keep", true}, {"default", true}},
                                          {{"index", S::english}, {"keep", true}, {"default", false}}});
    // English comes first in this list but is dropped, so German must still become the first and
    // only audio stream.
    const json germanOnly = json::array({{{"index", S::english}, {"keep", false}}, {{"index", S::german}, {"keep", true}}});
    // The codec varies with the container, and the want list tells how many audio streams the file
    // should hold.
    struct Case {
        const char* name;
        json picks;
        const char* acodec;
        std::vector<std::string> want;
    } cases[] = {
        {"both.m4a", germanFirst, "aac", {"audio aac deu default", "audio aac eng"}},
        {"both.mka", germanFirst, "libopus", {"audio opus deu default", "audio opus eng"}},
        {"german.mp3", germanOnly, "libmp3lame", {"audio mp3 -"}},  // MP3 keeps no track language
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two clips of one second each are joined, which is where the expected duration of 2
        // seconds below comes from.
        auto last = runExport({{"clips", {clip(0.5, 1.5), clip(2, 3)}}, {"mode", "encode"}, {"noVideo", true},
                               {"join", true}, {"acodec", c.acodec}, {"output", out.file(c.name)},
                               {"tracks", tracks(c.picks)}});
        ASSERT_EQ(last.value("state", ""), "done") << last.dump();
        EXPECT_EQ(trackSummary(probeTracks(out.file(c.name))), c.want);
        EXPECT_GT(zeroCrossings(out.file(c.name), 0), 0.03);  // the 880 Hz German track first
        // The MP3 case has a single stream, so there is no second one to measure.
        if (c.want.size() > 1) { EXPECT_LT(zeroCrossings(out.file(c.name), 1), 0.025); }
        // Audio codecs work in whole frames, for AAC 1024 samples or about 21 ms at 48 kHz, so the
        // length is compared with a tolerance.
        EXPECT_NEAR(durationOf(ffprobe(out.file(c.name))), 2, 0.06);
    }
    // The same two-track choice that succeeded for .m4a and .mka above is refused for .mp3, and
    // the message names the count, the container and a way out.
    auto r = app->post("/api/export", json({{"clips", {clip(0, 1)}}, {"mode", "encode"}, {"noVideo", true}, {"acodec", "libmp3lame"},
                                            {"output", out.file("two.mp3")}, {"tracks", tracks(germanFirst)}})
                                          .dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"),
              "tracks-v1.mkv keeps 2 audio tracks, which a \".mp3\" file cannot hold; keep one track, or save as .mka");
    // Dropping both audio tracks is refused for a different reason: with the video off as well, no
    // stream would remain, even though .m4a could hold several.
    const json none = json::array({{{"index", S::english}, {"keep", false}}, {{"index", S::german}, {"keep", false}}});
    r = app->post("/api/export", json({{"clips", {clip(0, 1)}}, {"mode", "encode"}, {"noVideo", true}, {"acodec", "aac"},
                                       {"output", out.file("none.m4a")}, {"tracks", tracks(none)}})
                                     .dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"),
              "every audio track is left out, so an audio-only export has nothing to save");
}

// A remux keeps the whole file with the tracks chosen as an export keeps them.
TEST_F(TrackExports, RemuxKeepsTheChoice) {
    // The subtitle flags are the reverse of those in ChosenTracksInEveryMode: the pictures are the
    // default and the text is not, so a flag merely carried over from a fixed rule would show.
    const json picks = json::array({{{"index", S::german}, {"keep", true}, {"default", true}},
                                    {{"index", S::english}, {"keep", false}},
                                    {{"index", S::text}, {"keep", true}, {"default", false}},
                                    {{"index", S::pictures}, {"keep", true}, {"default", true}}});
    struct Case {
        const char* name;
        std::vector<std::string> want;
    } cases[] = {
        {"remux.mkv", {"audio aac deu default", "subtitle subrip eng", "subtitle hdmv_pgs_subtitle fra default"}},
        // MP4 takes no PGS, and shows its only subtitle track as the default; its chapters stay
        // in the chapter list without a data track.
        {"remux.mp4", {"audio aac deu default", "subtitle mov_text eng default"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = app->post("/api/remux", json{{"src", id}, {"output", out.file(c.name)}, {"tracks", tracks(picks)}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        // The reply only names the job. Whether the remux worked is known from the job's events,
        // so the output is probed after they have been followed to the end.
        auto last = followJob(*events, json::parse(r.body)["jobId"]);
        ASSERT_EQ(last.value("state", ""), "done") << last.dump();
        EXPECT_EQ(trackSummary(probeTracks(out.file(c.name))), c.want);
        EXPECT_GT(zeroCrossings(out.file(c.name), 0), 0.03);  // the 880 Hz German track
        // No clip is given, so the output must have the full length of the source, 4 seconds, and
        // both of its chapters.
        EXPECT_NEAR(durationOf(ffprobe(out.file(c.name))), 4, 0.05);
        EXPECT_EQ(ffprobeJSON({"-show_chapters"}, out.file(c.name)).value("chapters", json::array()).size(), 2u);
    }
    // German first, English second, reordered in a remux as in an export.
    const json both = json::array({{{"index", S::german}}, {{"index", S::english}}});
    auto r = app->post("/api/remux", json{{"src", id}, {"output", out.file("order.mkv")}, {"tracks", tracks(both)}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(followJob(*events, json::parse(r.body)["jobId"]).value("state", ""), "done");
    EXPECT_GT(zeroCrossings(out.file("order.mkv"), 0), 0.03);
    EXPECT_LT(zeroCrossings(out.file("order.mkv"), 1), 0.025);

    // The message is word for word the one an export gives for the video stream in RefusedChoices,
    // so both requests must judge a choice alike.
    r = app->post("/api/remux", json{{"src", id}, {"output", out.file("bad.mkv")}, {"tracks", tracks({{{"index", S::video}}})}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", "?"), "tracks: tracks-v1.mkv has no audio or subtitle track with index 0");
}

// The embedded track's captions look exactly like the same cues from an SRT file.
TEST_F(TrackExports, EmbeddedTextTrackBurnedInLikeAFile) {
    const std::string srt = out.file("same.srt");
    // The file is taken from the very track that is burned in later, so both runs have the same
    // cues and timing. The map uses the stream's index in the whole file, unlike the audio-only
    // count in zeroCrossings.
    runFFmpegFixture({"-i", trackSource(), "-map", "0:" + std::to_string(S::text), "-c:s", "srt", srt});
    // All runs share the clip, encoder settings and caption size, and differ only in the extra
    // fields. Equal pictures then give equal video packets, so comparing hashes compares the
    // rendered captions without decoding.
    auto encode = [&](const std::string& name, const json& extra) {
        json body = {{"clips", {clip(1, 3)}}, {"mode", "encode"}, {"vcodec", "libx264"}, {"speed", "ultrafast"},
                     {"acodec", "none"}, {"captionSize", "large"}, {"join", true}, {"output", out.file(name)}};
        body.update(extra);
        auto last = runExport(body);
        // This must be EXPECT: the ASSERT macros return without a value, which does not compile in
        // a lambda that returns a hash.
        EXPECT_EQ(last.value("state", ""), "done") << last.dump();
        return videoPacketHash(out.file(name));
    };
    const auto fromTrack = encode("track.mkv", {{"captionTracks", {{id, S::text}}}});
    const auto fromFile = encode("file.mkv", {{"captions", {{id, srt}}}});
    // An export without captions is the control. If both caption fields were ignored, the first
    // two hashes would still be equal, and only the difference from this one shows that text was
    // drawn.
    const auto without = encode("none.mkv", json::object());
    EXPECT_EQ(fromTrack, fromFile);
    EXPECT_NE(fromTrack, without);
}

}  // namespace
