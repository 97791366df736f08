// The built command lines run through the real ffmpeg on small fixtures; results checked with ffprobe.
#include <gtest/gtest.h>

#include <filesystem>

#include "export/captions.hpp"
#include "export/gif.hpp"
#include "export/lossless.hpp"
#include "export/reencode.hpp"
#include "ffmpeg/command.hpp"
#include "ffmpeg/tools.hpp"
#include "media/probe.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// GoogleTest builds a new fixture object for each test, so every test gets its own TempDir and
// fixed names such as cut.mp4 cannot collide between tests.
class ExportFFmpeg : public ::testing::Test {
protected:
    Tools tools;
    TempDir dir;

    void SetUp() override {
        tools.FFmpeg = "ffmpeg";
        tools.FFprobe = "ffprobe";
    }

    // A failed probe is recorded without stopping the test and gives null, so a caller that reads
    // the result must assert on it first.
    std::shared_ptr<const Media> probe(const std::string& path) {
        auto m = Probe(tools, Context::background(), path);
        EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
        return m ? std::make_shared<const Media>(*m) : nullptr;
    }

    clipJob clip(const std::string& path, double in, double out) {
        clipJob c;
        c.m = probe(path);
        c.in = in;
        c.out = out;
        return c;
    }

    // The output path goes last because ffmpeg applies the options before it to that output.
    // ASSERT returns from this helper only: the calling test goes on, with the failure recorded.
    void run(std::vector<std::string> args, const std::string& out) {
        args.push_back(out);
        auto st = tools.runFFmpeg(Context::background(), args);
        ASSERT_TRUE(st.has_value()) << st.error().message() << "\n" << join(args, " ");
    }

    // Decoded frame at `t` as 8-bit gray, counting pixels brighter than mid-grey.
    size_t brightPixels(const std::string& path, double t) {
        // Raw gray output is one byte per pixel with no header, so the length of the string is the
        // pixel count and the bytes can be counted directly.
        auto out = command(Context::background(), "ffmpeg",
                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", std::to_string(t), "-i", path,
                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"})
                       .output();
        EXPECT_TRUE(out.has_value());
        if (!out) return 0;
        // Where char is signed, bytes above 127 are negative and would never pass the comparison
        // without the cast.
        return static_cast<size_t>(std::count_if(out->begin(), out->end(), [](char c) { return static_cast<unsigned char>(c) > 128; }));
    }

    // Runs ffprobe with the given options ahead of the path and trims the line end, so results
    // compare with plain strings. A failed run is recorded and gives an empty string.
    std::string ffprobeValue(const std::string& path, const std::vector<std::string>& args) {
        std::vector<std::string> a = {"-v", "error"};
        a.insert(a.end(), args.begin(), args.end());
        a.push_back(path);
        auto out = command(Context::background(), "ffprobe", a).output();
        EXPECT_TRUE(out.has_value());
        return out ? trim(*out) : "";
    }

    // A black source, so drawn captions are the only bright pixels.
    std::string blackSource() {
        auto p = dir.file("black.mp4");
        testing_support::runFFmpegFixture({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=2", "-c:v", "libx264",
                                           "-preset", "ultrafast", "-pix_fmt", "yuv420p", p});
        return p;
    }
};

TEST_F(ExportFFmpeg, LosslessCutStartsAtTheKeyframeBeforeIn) {
    auto& fx = testing_support::fixtures();
    auto c = clip(fx.basic, 1.4, 2.6);  // keyframes every second: the cut starts at 1.0
    ExportRequest req;
    // The list holds the keyframe times in seconds. A copy cannot start between keyframes, so an
    // in point of 1.4 falls back to 1.0.
    auto args = copyClipArgs(c, req, {0, 1, 2});
    auto more = copyOutputArgs(".mp4", true);
    args.insert(args.end(), more.begin(), more.end());
    run(args, dir.file("cut.mp4"));

    auto out = probe(dir.file("cut.mp4"));
    ASSERT_TRUE(out);
    // The length runs from the keyframe, not the in point: 2.6 - 1.0 = 1.6, where an exact cut
    // would give 1.2.
    EXPECT_NEAR(out->Duration, 1.6, 0.1);
    ASSERT_TRUE(out->Video);
    EXPECT_EQ(out->Audio.size(), 1u);
    // The first packet is a keyframe at time zero.
    EXPECT_EQ(ffprobeValue(dir.file("cut.mp4"), {"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                                                 "packet=pts_time,flags", "-of", "csv=p=0"}),
              "0.000000,K_");
}

// B-frames are shown after they are decoded: a copy shifted to a zero decode time once began
// with an empty edit, and players reported a 10.00 s cut as 10.08 s.
TEST_F(ExportFFmpeg, LosslessCutWithBFramesStartsAtZero) {
    const std::string src = dir.file("bframes.mp4");
    // At 25 frames a second, a group of 25 with scene-cut detection off puts keyframes at exactly
    // 0, 1 and 2 s, the list given to copyClipArgs below. Change the rate or the group size and
    // that list must follow.
    testing_support::runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=3", "-f", "lavfi", "-i",
                                       "sine=f=440:d=3", "-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g",
                                       "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", src});
    auto c = clip(src, 1.4, 2.6);
    for (const std::string ext : {".mp4", ".mov"}) {
        auto args = copyClipArgs(c, ExportRequest{}, {0, 1, 2});
        auto more = copyOutputArgs(ext, true);
        args.insert(args.end(), more.begin(), more.end());
        run(args, dir.file("cut" + ext));
        const auto startOf = [&](const std::vector<std::string>& what) {
            std::vector<std::string> a = what;
            a.insert(a.end(), {"-of", "csv=p=0"});
            return ffprobeValue(dir.file("cut" + ext), a);
        };
        // The format's start is the earliest of its streams, so audio at zero could hide a late
        // picture. The video stream is therefore checked on its own as well.
        EXPECT_EQ(startOf({"-show_entries", "format=start_time"}), "0.000000") << ext;
        EXPECT_EQ(startOf({"-select_streams", "v:0", "-show_entries", "stream=start_time"}), "0.000000") << ext;
    }
}

TEST_F(ExportFFmpeg, ReencodeJoinsDifferentSourcesAtTheCommonFormat) {
    auto& fx = testing_support::fixtures();
    // 320x240 with audio, then an anamorphic video-only clip that needs silence and letterboxing.
    std::vector<clipJob> clips = {clip(fx.basic, 0.5, 2.0), clip(fx.anamorphic, 0, 1)};
    ExportRequest req;
    req.VCodec = "libx264";
    req.Quality = 30;
    req.Speed = "fast";
    req.ACodec = "aac";
    req.ABitrate = 96;
    auto args = encodeArgs(clips, req, ".mp4");
    ASSERT_TRUE(args.has_value());
    run(*args, dir.file("joined.mp4"));

    auto out = probe(dir.file("joined.mp4"));
    ASSERT_TRUE(out && out->Video);
    EXPECT_EQ(out->Video->Width, 320);
    EXPECT_EQ(out->Video->Height, 240);
    EXPECT_EQ(out->Video->FrameRate, "30/1");
    ASSERT_EQ(out->Audio.size(), 1u);
    EXPECT_EQ(out->Audio[0].SampleRate, 48000);
    EXPECT_EQ(out->Audio[0].ChannelLayout, "mono");
    // Frame-exact: 1.5 s + 1 s at 30 fps.
    EXPECT_EQ(ffprobeValue(dir.file("joined.mp4"),
                           {"-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                            "csv=p=0"}),
              "75");
    // The packet count above is exact, but the container length also covers the audio, which AAC
    // stores in blocks of 1024 samples (about 21 ms at 48000 Hz), hence the tolerance.
    EXPECT_NEAR(out->Duration, 2.5, 0.06);
}

TEST_F(ExportFFmpeg, CaptionsAtAnAwkwardPathAreDrawn) {
    auto black = blackSource();
    // The quote, brackets, comma and colon all have a meaning in ffmpeg's filter syntax, so the
    // captions are found only if the path is escaped correctly.
    auto weird = dir.path() + "/it's [a], b:c";
    fs::create_directories(weird);
    std::vector<clipJob> clips = {clip(black, 0, 2)};
    clips[0].cues = {{0, 2, "HELLO WORLD"}};
    std::string folder;
    // This has to come before encodeArgs: it writes the cues out and fills in the clip's captions
    // member, which the next line checks.
    ASSERT_TRUE(writeClipCaptionsIn(clips, weird, folder).has_value());
    ASSERT_FALSE(clips[0].captions.empty());

    ExportRequest req;
    req.VCodec = "libx264";
    req.Speed = "fast";
    req.Quality = 23;
    req.CaptionSize = "large";
    req.CaptionStyle = "outline";
    auto args = encodeArgs(clips, req, ".mkv");
    ASSERT_TRUE(args.has_value());
    run(*args, dir.file("captioned.mkv"));
    EXPECT_GT(brightPixels(dir.file("captioned.mkv"), 1.0), 200u);

    // The control run: the cues stay set and just captions is cleared, which must be enough to
    // draw nothing. It shows that the bright pixels above came from the text and not from the
    // source or the encoder.
    clips[0].captions.clear();
    args = encodeArgs(clips, req, ".mkv");
    run(*args, dir.file("plain.mkv"));
    EXPECT_EQ(brightPixels(dir.file("plain.mkv"), 1.0), 0u);
}

TEST_F(ExportFFmpeg, CjkCaptionsGetGlyphsNotBoxes) {
    // The caption font has no CJK glyphs; libass must find them in another installed font
    // (fonts-wqy-microhei on Linux). Without one every character is the same empty box, so
    // four different characters would look exactly like four code points no font has.
    auto black = blackSource();
    ExportRequest req;
    req.VCodec = "libx264";
    req.Speed = "fast";
    req.Quality = 23;
    req.CaptionSize = "large";
    req.CaptionStyle = "outline";
    // Renders one text over black and returns the frame at 1 s as raw gray bytes, 320 x 240 =
    // 76800 of them, or an empty string on failure. Everything but the text and the file name is
    // the same between calls, so frames differ only through the glyphs drawn.
    auto frame = [&](const std::string& name, const std::string& text) {
        std::vector<clipJob> clips = {clip(black, 0, 2)};
        clips[0].cues = {{0, 2, text}};
        std::string folder;
        EXPECT_TRUE(writeClipCaptionsIn(clips, dir.path(), folder).has_value());
        auto args = encodeArgs(clips, req, ".mkv");
        EXPECT_TRUE(args.has_value());
        run(*args, dir.file(name + ".mkv"));
        auto out = command(Context::background(), "ffmpeg",
                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "1", "-i", dir.file(name + ".mkv"),
                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"})
                       .output();
        EXPECT_TRUE(out.has_value());
        return out ? *out : std::string();
    };
    const std::string boxes = frame("none", "\U0010FFFD\U0010FFFD\U0010FFFD\U0010FFFD");
    const std::string chinese = frame("zh", "中文字幕"), japanese = frame("ja", "日本語の"), korean = frame("ko", "한국어자");
    // An empty baseline would differ from every real frame, and the comparisons below would then
    // pass without proving anything.
    ASSERT_FALSE(boxes.empty());
    // Frames are compared whole, and only named when they match (they are 77 KB each).
    EXPECT_TRUE(chinese != boxes) << "Chinese came out as boxes: no CJK-capable font is installed";
    EXPECT_TRUE(japanese != boxes) << "Japanese came out as boxes";
    EXPECT_TRUE(korean != boxes) << "Korean came out as boxes";
    // Guards against a substitute glyph other than the one in the baseline: it would pass the
    // checks above but look the same for each language.
    EXPECT_TRUE(chinese != japanese && japanese != korean) << "different characters drew the same";
}

TEST_F(ExportFFmpeg, GifPassesWithCaptions) {
    auto black = blackSource();
    std::vector<clipJob> clips = {clip(black, 0.5, 1.5)};
    // The cue outlasts the two-second source, so the text is on screen throughout the one-second
    // clip.
    clips[0].cues = {{0, 5, "GIF"}};
    std::string folder;
    ASSERT_TRUE(writeClipCaptionsIn(clips, dir.path(), folder).has_value());

    ExportRequest req;
    // Only the height is set. The width follows from the source's shape: 120 x 320 / 240 = 160.
    req.Height = 120;
    req.FPS = "10";
    req.Dither = "bayer";
    req.Loop = true;
    req.CaptionSize = "large";
    auto p = gifArgs(clips, req, dir.file("palette.png"));
    ASSERT_TRUE(p.has_value());
    // The order matters: the first pass writes the palette to the path given to gifArgs, and the
    // second pass needs that file to exist.
    run(p->palette, dir.file("palette.png"));
    run(p->gif, dir.file("out.gif"));

    auto out = probe(dir.file("out.gif"));
    ASSERT_TRUE(out && out->Video);
    EXPECT_EQ(out->Format, "gif");
    EXPECT_EQ(out->Video->Width, 160);
    EXPECT_EQ(out->Video->Height, 120);
    // One second of clip at 10 frames a second gives 10 packets, one for each frame.
    EXPECT_EQ(ffprobeValue(dir.file("out.gif"), {"-select_streams", "v:0", "-count_packets", "-show_entries",
                                                 "stream=nb_read_packets", "-of", "csv=p=0"}),
              "10");
    // The limit is lower than for the video captions because this frame has a quarter of the
    // pixels, 160 x 120 against 320 x 240.
    EXPECT_GT(brightPixels(dir.file("out.gif"), 0.5), 20u);
}

}  // namespace
