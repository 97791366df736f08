// Audio-only exports ("noVideo"): the clips' sound kept as it is in the container that fits its
// codec, or re-encoded, joined or one file per clip; and the requests refused, with the reason.
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/export_suite.hpp"
#include "support/ffprobe_json.hpp"
#include "support/fixtures.hpp"
#include "support/job_events.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 2 s of picture and a beep with audio of `codec` (ffmpeg's encoder name), made once per build tree.
std::string soundSource(const std::string& codec) {
    // This lock covers the threads of one process; two test processes that run at once are kept
    // apart by the temporary name below.
    static std::mutex mu;
    std::lock_guard lk(mu);
    // A file already at this path is reused without a look at its content. Changing the ffmpeg
    // arguments below therefore needs a new version suffix here, or existing build trees go on
    // testing the old recipe.
    const std::string path = fixtures().dir + "/audio-only-" + codec + "-v1.mkv";
    if (!fs::exists(path)) {
        // The process id keeps two test processes that both found the file missing from writing
        // into the same temporary. It ends in .mkv because ffmpeg picks the container from the
        // extension.
        const std::string tmp = path + ".tmp-" + std::to_string(getpid()) + ".mkv";
        runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=2", "-f", "lavfi", "-i",
                          "sine=f=440:d=2:sample_rate=48000", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast",
                          "-g", "25", "-c:a", codec, "-shortest", tmp});
        // Renaming within one folder swaps the finished file in at once, so another process sees
        // either no source or a complete one. If two made it, the later rename just replaces an
        // equal file.
        fs::rename(tmp, path);
    }
    return path;
}

class AudioOnly : public ExportSuite {
protected:
    // A probe reply without an id gives an empty string, so a failed probe shows up later, in the
    // result of the export, and not at this call.
    std::string id(const std::string& path) { return probeVia(*app, path).value("id", ""); }
    static json clipOf(const std::string& src, double in, double out) { return {{"src", src}, {"in", in}, {"out", out}}; }
    // One second of the source's sound as the only audio stream of `file`, of `codec`.
    static void expectSecondOf(const std::string& file, const std::string& codec, double seconds = 1) {
        SCOPED_TRACE(file);
        auto p = ffprobe(file);
        // A failed ASSERT leaves this helper but not the test that called it, which goes on to its
        // next check.
        ASSERT_FALSE(p.contains("error")) << p.dump();
        EXPECT_EQ(streamOf(p, "video"), nullptr) << "no picture";
        // Together with the check above this pins the file to a single stream that is no video;
        // subtitle or data streams would fail here too.
        ASSERT_EQ(p["streams"].size(), 1u) << p.dump();
        EXPECT_EQ(streamOf(p, "audio")["codec_name"], codec);
        // The margin leaves room for cuts that fall on whole audio frames: at 48 kHz an AAC frame
        // of 1024 samples lasts about 21 ms, an MP3 frame of 1152 samples 24 ms.
        EXPECT_NEAR(durationOf(p), seconds, 0.05);
    }
};

TEST_F(AudioOnly, LosslessGoesIntoTheContainerOfItsCodec) {
    struct Case {
        const char* encoder;
        const char* codec;  // as ffprobe names it
        const char* ext;
        // ffprobe names the demuxer, which for MP4 and Matroska is a whole family, so this tells
        // M4A from Ogg or WAV but not from MP4 or MOV.
        const char* format;
    };
    for (const Case& c : {Case{"aac", "aac", "m4a", "mov,mp4,m4a,3gp,3g2,mj2"}, Case{"libopus", "opus", "opus", "ogg"},
                          Case{"libmp3lame", "mp3", "mp3", "mp3"}, Case{"ac3", "ac3", "mka", "matroska,webm"},
                          Case{"pcm_s16le", "pcm_s16le", "wav", "wav"}}) {
        SCOPED_TRACE(c.codec);
        // The source is made with the encoder's name, while the result is compared with the
        // codec's: libopus goes in and opus is expected.
        const std::string src = id(soundSource(c.encoder));
        const std::string output = out.file(std::string("sound.") + c.ext);
        auto last = runExport({{"clips", {clipOf(src, 0.5, 1.5)}}, {"mode", "copy"}, {"join", true}, {"noVideo", true},
                               {"output", output}});
        ASSERT_EQ(last["state"], "done") << last.dump();
        expectSecondOf(output, c.codec);
        EXPECT_EQ(ffprobe(output)["format"]["format_name"], c.format);
    }
}

TEST_F(AudioOnly, LosslessJoinedAndSeparate) {
    const std::string src = id(soundSource("aac"));
    // The clips leave out 0.5 to 1 of the source. Joined they must last 0.5 + 0.5 = 1 s, the
    // default of expectSecondOf; a join that kept the gap would measure 1.5 s.
    const json clips = {clipOf(src, 0, 0.5), clipOf(src, 1, 1.5)};
    auto joined = runExport({{"clips", clips}, {"mode", "copy"}, {"join", true}, {"noVideo", true}, {"output", out.file("j.m4a")}});
    ASSERT_EQ(joined["state"], "done") << joined.dump();
    expectSecondOf(out.file("j.m4a"), "aac");
    // Without "join" the output name is a pattern: e.m4a becomes e_01.m4a and e_02.m4a, listed in
    // the order of the clips.
    auto each = runExport({{"clips", clips}, {"mode", "copy"}, {"noVideo", true}, {"output", out.file("e.m4a")}});
    ASSERT_EQ(each["state"], "done") << each.dump();
    EXPECT_EQ(each["outputs"], json({out.file("e_01.m4a"), out.file("e_02.m4a")}));
    for (auto& o : each["outputs"]) expectSecondOf(o, "aac", 0.5);
}

TEST_F(AudioOnly, ReencodedJoinedAndSeparate) {
    const std::string src = id(soundSource("aac"));
    const json clips = {clipOf(src, 0.2, 0.7), clipOf(src, 1.2, 1.7)};
    struct Case {
        const char* acodec;
        const char* codec;
        const char* ext;
    };
    for (const Case& c : {Case{"aac", "aac", "m4a"}, Case{"libopus", "opus", "opus"}, Case{"libmp3lame", "mp3", "mp3"},
                          Case{"flac", "flac", "flac"}}) {
        SCOPED_TRACE(c.acodec);
        const std::string joined = out.file(std::string("j.") + c.ext);
        // The same bitrate goes with all four codecs, FLAC included, whose lossless stream has no
        // such target; the export must still finish.
        auto last = runExport({{"clips", clips}, {"mode", "encode"}, {"join", true}, {"noVideo", true}, {"acodec", c.acodec},
                               {"abitrate", 128}, {"output", joined}});
        ASSERT_EQ(last["state"], "done") << last.dump();
        // Encoders pad their first and last frames; a frame of either stays within the margin.
        expectSecondOf(joined, c.codec);
    }
    auto each = runExport({{"clips", clips}, {"mode", "encode"}, {"noVideo", true}, {"acodec", "libopus"},
                           {"output", out.file("e.opus")}});
    ASSERT_EQ(each["state"], "done") << each.dump();
    // Checked before the loop, since an empty list would let the loop below pass without looking
    // at a file.
    ASSERT_EQ(each["outputs"].size(), 2u) << each.dump();
    for (auto& o : each["outputs"]) expectSecondOf(o, "opus", 0.5);
}

// Each body goes to the export itself and to the check that starts nothing, and both must object
// with the same words. The two can't drift apart without failing here.
TEST_F(AudioOnly, RefusalsSayWhy) {
    const std::string aac = id(soundSource("aac")), ac3 = id(soundSource("ac3"));
    const std::string silent = id(fixtures().anamorphic), two = id(fixtures().twoAudio);
    // These calls return the paths made above. The messages name the source by its file name, not
    // by its id or full path.
    const std::string aacName = fs::path(soundSource("aac")).filename().string();
    const std::string ac3Name = fs::path(soundSource("ac3")).filename().string();
    struct Case {
        const char* name;
        json body;
        // An empty message leaves the wording open: the case then needs just status 400 and the
        // same text from both endpoints.
        std::string message;
    };
    // json::array spells out the one-element list, because braces around a single json value may
    // either wrap it or copy it, depending on the compiler.
    const json one = json::array({clipOf(aac, 0, 1)});
    // The case with a silent clip also has a good one beside it, so a single unsuitable clip is
    // enough to refuse the whole export.
    std::vector<Case> cases = {
        {"AAC into MP3", {{"clips", one}, {"mode", "copy"}, {"output", out.file("a.mp3")}},
         "the aac audio of " + aacName + " is kept as it is in .m4a or .mka, not in \".mp3\""},
        {"AC-3 into M4A", {{"clips", {clipOf(ac3, 0, 1)}}, {"mode", "copy"}, {"output", out.file("a.m4a")}},
         "the ac3 audio of " + ac3Name + " is kept as it is in .mka, not in \".m4a\""},
        {"joined codecs differ", {{"clips", {clipOf(aac, 0, 1), clipOf(ac3, 0, 1)}}, {"mode", "copy"}, {"join", true},
                                  {"output", out.file("a.mka")}},
         ""},
        {"no audio", {{"clips", {clipOf(aac, 0, 1), clipOf(silent, 0, 1)}}, {"mode", "copy"}, {"output", out.file("a.m4a")}},
         fs::path(fixtures().anamorphic).filename().string() + " has no audio"},
        {"two tracks into MP3", {{"clips", {clipOf(two, 0, 1)}}, {"mode", "copy"}, {"allAudio", true}, {"output", out.file("a.mp3")}},
         fs::path(fixtures().twoAudio).filename().string() + " keeps 2 audio tracks, which only .mka (or .m4a for AAC) holds"},
        {"smart", {{"clips", one}, {"mode", "smart"}, {"output", out.file("a.m4a")}},
         "audio only is exported losslessly or re-encoded; choose Lossless or Re-encode"},
        {"without its audio", {{"clips", one}, {"mode", "copy"}, {"noAudio", true}, {"output", out.file("a.m4a")}},
         "audio only without its audio leaves nothing to export"},
        {"Opus into M4A", {{"clips", one}, {"mode", "encode"}, {"acodec", "libopus"}, {"output", out.file("a.m4a")}},
         "Opus audio is written to .opus or .mka, not \".m4a\""},
        {"no codec", {{"clips", one}, {"mode", "encode"}, {"acodec", "none"}, {"output", out.file("a.m4a")}},
         "choose an audio codec for an audio-only export"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set here for the whole table, so the bodies above leave it out although their messages
        // depend on it.
        c.body["noVideo"] = true;
        auto r = app->post("/api/export", c.body.dump());
        EXPECT_EQ(r.status, 400) << r.body;
        auto check = json::parse(app->post("/api/export/check", c.body.dump()).body);
        EXPECT_EQ(check["ok"], false);
        if (!c.message.empty()) {
            EXPECT_EQ(json::parse(r.body)["error"], c.message);
        }
        // The check must report exactly one problem, so a body that breaks a second rule as well
        // would fail here.
        EXPECT_EQ(check["problems"], json::array({json::parse(r.body)["error"]}));
    }
    // None of the refused requests may leave a file behind, not even an empty or partial output.
    EXPECT_TRUE(filesIn(out.path()).empty());
}

}  // namespace
