/*
 * Checks the two argument lists that gifArgs builds for a GIF export. The first pass runs the
 * clips through a filter graph and makes a palette; the second runs the same inputs and graph
 * again and applies that palette, which it reads as an extra input. The inputs and graph must
 * match in both passes, or the palette would be made from other pictures. Neither list ends in an
 * output path.
 */
#include <gtest/gtest.h>

#include "export/gif.hpp"
#include "util/strings.hpp"
#include "support/clips.hpp"

using testing_support::clip;

namespace {
std::shared_ptr<const Media> source(const std::string& path, bool video) {
    auto m = std::make_shared<Media>();
    m->Path = path;
    m->Duration = 100;
    if (video) {
        Stream v;
        v.Type = "video";
        v.DisplayWidth = 1920;
        v.DisplayHeight = 1080;
        v.SquarePixels = true;
        v.FrameRate = "30";
        m->Video = v;
    }
    Stream a;
    // The sound stream follows the picture in a video file and is stream 0 in a file with sound
    // only.
    a.Index = video ? 1 : 0;
    a.Type = "audio";
    a.SampleRate = 48000;
    a.Channels = 2;
    m->Audio.push_back(a);
    return m;
}

ExportRequest gifRequest() {
    ExportRequest r;
    r.Mode = ExportMode::Gif;
    r.Height = 480;
    r.FPS = "15";
    r.Dither = "sierra2_4a";
    r.Loop = true;
    r.NoAudio = true;
    return r;
}

using testing_support::exportHead;
}  // namespace

// For a clip from 2 to 5, reading starts at 0.4995, half a millisecond under 2 - 1.5, and lasts
// 1.5 + 3 = 4.5 s. The trim then keeps 1.5 to 4.5, and setpts moves it back to zero. The width is
// 480 * 1920 / 1080 = 853.3, made even as 854.
TEST(Gif, WorkedExample) {
    auto p = gifArgs({clip(source("/v/src.mp4", true), 2, 5)}, gifRequest(), "/tmp/trimora-gif-x/palette.png");
    ASSERT_TRUE(p.has_value());
    const std::string graph =
        "[0:0]trim=start=1.500000:end=4.500000,setpts=PTS-1.500000/TB,scale=854:480:force_original_aspect_ratio="
        "decrease:force_divisible_by=2,pad=854:480:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=15,format=bgra[v0];"
        "[v0]concat=n=1:v=1:a=0[outv]";
    // Read from 1.5 s before In, trimmed to it after decoding.
    const std::vector<std::string> inputs = {"-ss", "0.499500", "-t", "4.500000", "-i", "/v/src.mp4"};

    auto want1 = split(exportHead, " ");
    want1.insert(want1.end(), inputs.begin(), inputs.end());
    want1.insert(want1.end(), {"-filter_complex", graph + ";[outv]split[pv][tv];[pv]palettegen[pal]", "-map", "[tv]",
                               "-f", "null", "-", "-map", "[pal]", "-frames:v", "1", "-update", "1"});
    // Whole lists are compared, so the boundaries between arguments count too. The palette's path
    // does not appear in this pass.
    EXPECT_EQ(p->palette, want1);

    auto want2 = split(exportHead, " ");
    want2.insert(want2.end(), inputs.begin(), inputs.end());
    want2.insert(want2.end(), {"-i", "/tmp/trimora-gif-x/palette.png", "-filter_complex",
                               graph + ";[outv][1:v]paletteuse=dither=sierra2_4a:diff_mode=rectangle[gif]", "-map",
                               "[gif]", "-loop", "0"});
    EXPECT_EQ(p->gif, want2);
}

TEST(Gif, LoopDitherAndPaletteInput) {
    auto req = gifRequest();
    req.Loop = false;
    req.Dither = "bayer";
    auto v = source("/v/a.mp4", true);
    auto p = gifArgs({clip(v, 0, 1), clip(v, 2, 3), clip(v, 4, 5)}, req, "pal.png");
    ASSERT_TRUE(p.has_value());
    auto fc = std::find(p->palette.begin(), p->palette.end(), "-filter_complex");
    ASSERT_NE(fc, p->palette.end());
    // The part before the split is common to both passes, so it is cut out here and looked for in
    // the second one.
    const std::string graph = split(*(fc + 1), ";[outv]split")[0];
    EXPECT_TRUE(graph.ends_with("[v0][v1][v2]concat=n=3:v=1:a=0[outv]")) << graph;
    std::string gif = join(p->gif, " ");
    // Three clips take inputs 0 to 2, so the palette is input 3. Loop set to false gives -loop -1,
    // which plays once, where 0 repeats without end.
    EXPECT_TRUE(gif.ends_with("-i pal.png -filter_complex " + graph +
                              ";[outv][3:v]paletteuse=dither=bayer:diff_mode=rectangle[gif] -map [gif] -loop -1"))
        << gif;

    // A clip without video shows black frames: the palette moves one input further.
    auto p2 = gifArgs({clip(v, 0, 1), clip(source("/v/song.m4a", false), 0, 2), clip(v, 4, 5)}, gifRequest(), "pal.png");
    ASSERT_TRUE(p2.has_value());
    // The three clips and one generated black source fill inputs 0 to 3, which leaves 4 for the
    // palette.
    EXPECT_NE(join(p2->gif, " ").find("[outv][4:v]paletteuse"), std::string::npos);
    EXPECT_NE(join(p2->gif, " ").find("-f lavfi -t 2.000000 -i color=c=black:s=854x480:r=15"), std::string::npos);
    // A GIF has no sound, so no silence is generated for the clips.
    EXPECT_EQ(join(p2->gif, " ").find("anullsrc"), std::string::npos);

    auto none = gifArgs({clip(source("/v/song.m4a", false), 0, 2)}, gifRequest(), "pal.png");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "none of the clips contain video");
}

TEST(Gif, CaptionsInBothPasses) {
    auto c = clip(source("/v/a.mp4", true), 0, 2);
    c.captions = "/tmp/cap/clip_0001.srt";
    auto req = gifRequest();
    req.CaptionSize = "large";
    req.CaptionStyle = "box";
    auto p = gifArgs({c}, req, "pal.png");
    ASSERT_TRUE(p.has_value());
    // Captions are drawn in the palette pass as well, so that their colours are counted when the
    // palette is chosen. The commas inside force_style are escaped because a bare comma would
    // start the next filter.
    for (auto* pass : {&p->palette, &p->gif}) {
        std::string s = join(*pass, " ");
        EXPECT_NE(s.find("fps=15,subtitles=filename=/tmp/cap/clip_0001.srt:force_style=PlayResX=512\\,PlayResY=288\\,"
                         "ScaledBorderAndShadow=yes\\,Fontsize=21\\,BorderStyle=3"),
                  std::string::npos)
            << s;
    }
}
