/*
 * Checks the ffmpeg command line and filter graph that an export with re-encoding builds, without
 * running ffmpeg. A Src describes a made-up source, make() turns it into a Media, and clip() puts
 * that into a clipJob with In and Out times in seconds. The tests pass such clips to encodeArgs
 * and to the steps tested alone: even, frameFormat, audioFormat and joinGraph. Expected strings
 * are spelled out in full, so a changed option, number format or order of options makes a test
 * fail.
 */
#include <gtest/gtest.h>

#include "support/clips.hpp"
#include "export/reencode.hpp"
#include "util/strings.hpp"

namespace {
// The defaults describe a plain 1080p stereo source, so a test sets just the fields its case is
// about. Setting w and h to 0 stands for a size that could not be read.
struct Src {
    std::string path = "/v/a.mp4";
    int w = 1920, h = 1080;
    bool square = true;
    // Kept as text because rates such as 30000/1001 have to reach the output format as the exact
    // fraction.
    std::string rate = "30";
    bool video = true;
    int sampleRate = 48000;  // 0: no audio
    int channels = 2;
    // May be empty while channels is set. AudioFormat uses that for sources that give a channel
    // count but no layout name.
    std::string layout = "stereo";
};

std::shared_ptr<const Media> make(const Src& s) {
    auto m = std::make_shared<Media>();
    m->Path = s.path;
    m->Duration = 1000;
    // Streams are numbered in the order they are added, so audio is stream 1 beside video but
    // stream 0 in an audio-only source. The expected graphs rely on it: [0:1] in WorkedExample,
    // [0:0] in JoinGraphGeneratedInputs.
    int idx = 0;
    if (s.video) {
        Stream v;
        v.Index = idx++;
        v.Type = "video";
        v.DisplayWidth = s.w;
        v.DisplayHeight = s.h;
        v.SquarePixels = s.square;
        v.FrameRate = s.rate;
        m->Video = v;
    }
    if (s.sampleRate > 0) {
        Stream a;
        a.Index = idx++;
        a.Type = "audio";
        a.SampleRate = s.sampleRate;
        a.Channels = s.channels;
        a.ChannelLayout = s.layout;
        m->Audio.push_back(a);
    }
    return m;
}

// Each call builds a new Media, so two clips of one Src share the path but not the object.
clipJob clip(const Src& s, double in, double out, std::string captions = "") {
    clipJob c;
    c.m = make(s);
    c.in = in;
    c.out = out;
    c.captions = std::move(captions);
    return c;
}

using testing_support::exportHead;
// Builds the end of an audio chain that brings clip i to the common rate and layout. For a real
// source the trim sits between the input label and this part, so callers cut the label off with
// substr(5), the length of "[0:1]". Generated silence needs no trim and uses the whole string.
std::string achain(const std::string& in, int rate, const std::string& layout, int i) {
    auto r = std::to_string(rate);
    return "[" + in + "]aresample=" + r + ",aformat=sample_fmts=fltp:sample_rates=" + r + ":channel_layouts=" + layout +
           "[a" + std::to_string(i) + "]";
}
}  // namespace

TEST(Reencode, WorkedExample) {
    Src a;
    a.path = "/v/A.mp4";
    Src b;
    b.path = "/v/B.mov";
    // B has no audio, so its part of the sound has to come from an anullsrc input. That input
    // follows both files and is therefore number 2.
    b.sampleRate = 0;
    ExportRequest req;
    req.VCodec = "libx264";
    req.Quality = 20;
    req.Speed = "balanced";
    req.Height = 720;
    req.ACodec = "aac";
    req.ABitrate = 192;
    auto args = encodeArgs({clip(a, 5, 10), clip(b, 0, 3)}, req, ".mp4");
    ASSERT_TRUE(args.has_value());
    // Both at the source's rate: frames keep their times. Each input is read from 1.5 s before In
    // (or its start) and trimmed to the clip after decoding.
    const std::string frame = ",scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                              "pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p";
    // For A, cut from 5 to 10, reading starts at 5 - 1.5 - 0.0005 = 3.4995 s. The clip then lies
    // from 1.5 to 6.5 s in what is read, which gives the trim range and the -t of 6.5. B starts at
    // 0, so there is nothing to read ahead of it and its trim starts at 0.
    std::string graph = "[0:0]trim=start=1.500000:end=6.500000,setpts=PTS-1.500000/TB" + frame + "[v0];[0:1]atrim=" +
                        "start=1.500000:end=6.500000,asetpts=PTS-1.500000/TB," + achain("0:1", 48000, "stereo", 0).substr(5) +
                        ";[1:0]trim=start=0.000000:end=3.000000,setpts=PTS-0.000000/TB" + frame + "[v1];" +
                        achain("2:a", 48000, "stereo", 1) + ";[v0][a0][v1][a1]concat=n=2:v=1:a=1[outv][outa]";
    // GRAPH is a one-word placeholder, replaced after the split. The graph is a single argument of
    // the command, so its own text must not take part in the splitting.
    std::vector<std::string> want = split(exportHead +
                                              " -ss 3.499500 -t 6.500000 -i /v/A.mp4 -ss 0.000000 -t 3.000000 -i /v/B.mov"
                                              " -f lavfi -t 3.000000 -i anullsrc=r=48000:cl=stereo -filter_complex GRAPH"
                                              " -map [outv] -fps_mode:v vfr -map [outa] -c:v libx264 -crf 20 -preset medium -c:a aac"
                                              " -b:a 192k -map_chapters -1 -movflags +faststart",
                                          " ");
    for (auto& w : want)
        if (w == "GRAPH") w = graph;
    EXPECT_EQ(*args, want);
}

// An odd result goes up to the next even number, never down, and nothing falls below 2, so zero or
// negative sizes cannot reach the encoder. 720.5 must give 722: the half counts before the step to
// an even number.
TEST(Reencode, Even) {
    struct Case {
        double in;
        int want;
    } cases[] = {{853.33, 854}, {720.5, 722}, {1080, 1080}, {0.4, 2}, {1, 2}, {-5, 2}, {1279.5, 1280}, {3, 4}};
    for (auto& c : cases) EXPECT_EQ(even(c.in), c.want) << c.in;
}

TEST(Reencode, FrameFormat) {
    Src hd;
    Src unknown;
    // With no known size the frame falls back to 1280x720, and a requested height scales that
    // shape: 480 * 1280 / 720 = 853.33, which becomes 854.
    unknown.w = unknown.h = 0;
    Src portrait;
    portrait.w = 607;
    portrait.h = 1079;
    portrait.rate = "30000/1001";
    Src audioOnly;
    // The Src still says 1920x1080, but make() adds no video stream, so frameFormat has to pass
    // over this clip when it looks for its reference.
    audioOnly.video = false;
    struct Case {
        const char* name;
        std::vector<clipJob> clips;
        int height;
        // Empty means the rate of the reference clip; a given value wins, as 25 does over the
        // source's 30.
        std::string fps;
        std::string want;  // WxH@FPS
    } cases[] = {
        {"height 720", {clip(hd, 0, 1)}, 720, "", "1280x720@30"},
        {"height 480 rounds then evens", {clip(hd, 0, 1)}, 480, "25", "854x480@25"},
        {"unknown shown size", {clip(unknown, 0, 1)}, 0, "", "1280x720@30"},
        {"unknown shown size, height given", {clip(unknown, 0, 1)}, 480, "", "854x480@30"},
        {"height 0 keeps the shown size, made even", {clip(portrait, 0, 1)}, 0, "", "608x1080@30000/1001"},
        {"reference is the first clip with video", {clip(audioOnly, 0, 1), clip(portrait, 0, 1), clip(hd, 0, 1)}, 0, "",
         "608x1080@30000/1001"},
    };
    for (auto& c : cases) {
        auto f = frameFormat(c.clips, c.height, c.fps);
        ASSERT_TRUE(f.has_value()) << c.name;
        EXPECT_EQ(std::to_string(f->Width) + "x" + std::to_string(f->Height) + "@" + f->FPS, c.want) << c.name;
    }
    // Without a single video stream there is no reference for size or rate, so the result is an
    // error instead of the 1280x720 fallback.
    auto none = frameFormat({clip(audioOnly, 0, 1)}, 0, "");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "none of the clips contain video");
}

// A rate of 44100 survives when the sources with audio agree on it and the codec is not Opus; the
// other cases end at 48000. A surround layout survives when it has a name, the sources share it
// and the codec is AAC or FLAC; otherwise the result is stereo. Mono is recognised by the channel
// count, even without a layout name.
TEST(Reencode, AudioFormat) {
    auto src = [](int rate, int ch, const std::string& layout) {
        Src s;
        s.sampleRate = rate;
        s.channels = ch;
        s.layout = layout;
        return s;
    };
    Src silent;
    silent.sampleRate = 0;
    struct Case {
        const char* name;
        std::vector<Src> sources;
        std::string acodec;
        std::string want;
    } cases[] = {
        {"44.1 and 48 kHz", {src(44100, 2, "stereo"), src(48000, 2, "stereo")}, "aac", "48000 stereo"},
        {"two at 44.1 with aac", {src(44100, 2, "stereo"), src(44100, 2, "stereo")}, "aac", "44100 stereo"},
        {"two at 44.1 with opus", {src(44100, 2, "stereo"), src(44100, 2, "stereo")}, "libopus", "48000 stereo"},
        {"odd rate", {src(22050, 2, "stereo")}, "aac", "48000 stereo"},
        {"5.1 with aac", {src(48000, 6, "5.1"), src(48000, 6, "5.1")}, "aac", "48000 5.1"},
        {"5.1(side) with flac", {src(48000, 6, "5.1(side)")}, "flac", "48000 5.1(side)"},
        {"7.1 with aac", {src(48000, 8, "7.1")}, "aac", "48000 7.1"},
        {"5.1 with opus", {src(48000, 6, "5.1")}, "libopus", "48000 stereo"},
        {"5.1 with mp3", {src(48000, 6, "5.1")}, "libmp3lame", "48000 stereo"},
        {"5.1 joined with stereo", {src(48000, 6, "5.1"), src(48000, 2, "stereo")}, "aac", "48000 stereo"},
        {"mono stays mono", {src(48000, 1, "mono"), src(48000, 1, "")}, "libopus", "48000 mono"},
        {"six channels without a layout name", {src(48000, 6, "")}, "aac", "48000 stereo"},
        {"sources without audio are skipped", {silent, src(44100, 1, ""), silent}, "aac", "44100 mono"},
    };
    for (auto& c : cases) {
        std::vector<clipJob> clips;
        for (auto& s : c.sources) clips.push_back(clip(s, 0, 1));
        auto f = audioFormat(clips, c.acodec);
        EXPECT_EQ(std::to_string(f.sampleRate) + " " + f.channelLayout, c.want) << c.name;
    }
}

TEST(Reencode, JoinGraphGeneratedInputs) {
    Src audioOnly;
    audioOnly.video = false;
    audioOnly.path = "/v/song.m4a";
    Src hd;
    hd.sampleRate = 0;
    // Pixels that are not square put an extra scale by the sample aspect ratio at the front of the
    // chain, before the fit into 1280x720.
    hd.square = false;
    graphFormat f{1280, 720, "25", "yuv420p", 48000, "stereo", "medium", "outline"};
    auto g = joinGraph({clip(audioOnly, 0, 2), clip(hd, 7, 9, "/tmp/c/clip_0002.srt")}, f);
    EXPECT_EQ(join(g.inputs, " "),
              "-ss 0.000000 -t 2.000000 -i /v/song.m4a -f lavfi -t 2.000000 -i color=c=black:s=1280x720:r=25"
              " -ss 5.499500 -t 3.500000 -i /v/a.mp4 -f lavfi -t 2.000000 -i anullsrc=r=48000:cl=stereo");
    // Inputs 0 to 3 are taken, so an input added by a caller would be number 4.
    EXPECT_EQ(g.nextInput, 4);
    auto chains = split(g.graph, ";");
    ASSERT_EQ(chains.size(), 5u);
    // The black input is generated at the target size and rate already, so it needs no trim, scale
    // or fps step.
    EXPECT_EQ(chains[0], "[1:v]setsar=1,format=yuv420p[v0]");
    EXPECT_EQ(chains[1], "[0:0]atrim=start=0.000000:end=2.000000,asetpts=PTS-0.000000/TB," +
                             achain("0:0", 48000, "stereo", 0).substr(5));
    // The source runs at 30 and the target is 25, hence the fps step that WorkedExample does
    // without. Captions are drawn after scaling and padding, on the final frame. The commas inside
    // force_style are escaped because a plain comma would start the next filter.
    EXPECT_EQ(chains[2],
              "[2:0]trim=start=1.500000:end=3.500000,setpts=PTS-1.500000/TB,scale='trunc(iw*sar/2)*2':ih,setsar=1,scale=1280:720:force_original_aspect_ratio=decrease:"
              "force_divisible_by=2,pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=25,"
              "subtitles=filename=/tmp/c/clip_0002.srt:force_style=PlayResX=512\\,PlayResY=288\\,"
              "ScaledBorderAndShadow=yes\\,Fontsize=16\\,BorderStyle=1\\,Outline=1.3\\,Shadow=0,format=yuv420p[v1]");
    EXPECT_EQ(chains[3], achain("3:a", 48000, "stereo", 1));
    EXPECT_EQ(chains[4], "[v0][a0][v1][a1]concat=n=2:v=1:a=1[outv][outa]");
}

TEST(Reencode, AudioAndContainerOptions) {
    Src a;
    Src noAudio;
    noAudio.sampleRate = 0;
    struct Case {
        const char* name;
        std::vector<Src> sources;
        bool noAudioFlag;
        std::string vcodec, acodec, ext;
        // Written without the -fps_mode option, which the loop below adds to each case alike.
        std::string tail;  // everything after the graph
    } cases[] = {
        {"noAudio", {a}, true, "libx264", "aac", ".mkv", "-map [outv] -c:v libx264 -crf 20 -preset medium -map_chapters -1"},
        {"no source has audio", {noAudio, noAudio}, false, "libx264", "aac", ".mov",
         "-map [outv] -c:v libx264 -crf 20 -preset medium -map_chapters -1 -movflags +faststart"},
        {"flac has no bit rate", {a}, false, "libx264", "flac", ".mkv",
         "-map [outv] -map [outa] -c:v libx264 -crf 20 -preset medium -c:a flac -map_chapters -1"},
        {"hevc in mkv: no tag", {a}, false, "libx265", "libopus", ".mkv",
         "-map [outv] -map [outa] -c:v libx265 -crf 20 -preset medium -x265-params log-level=error -c:a libopus -b:a 128k -map_chapters -1"},
        {"hevc in MOV: hvc1 tag", {a}, false, "hevc_nvenc", "aac", ".MOV",
         "-map [outv] -map [outa] -c:v hevc_nvenc -rc vbr -cq 20 -b:v 0 -preset p4 -tag:v hvc1 -c:a aac -b:a 128k -map_chapters -1 -movflags +faststart"},
        {"webm", {a}, false, "libvpx-vp9", "libopus", ".webm",
         "-map [outv] -map [outa] -c:v libvpx-vp9 -crf 20 -b:v 0 -deadline good -cpu-used 2 -row-mt 1 -c:a libopus -b:a 128k -map_chapters -1"},
    };
    for (auto& c : cases) {
        ExportRequest req;
        req.NoAudio = c.noAudioFlag;
        req.VCodec = c.vcodec;
        req.ACodec = c.acodec;
        req.Quality = 20;
        req.ABitrate = 128;
        std::vector<clipJob> clips;
        for (auto& s : c.sources) clips.push_back(clip(s, 1, 2));
        auto args = encodeArgs(clips, req, c.ext);
        ASSERT_TRUE(args.has_value()) << c.name;
        // The graph is the argument after -filter_complex, and the tail starts one further on. The
        // assertion has to come before it + 1 is read.
        auto it = std::find(args->begin(), args->end(), "-filter_complex");
        ASSERT_NE(it, args->end());
        std::string graph = *(it + 1);
        // One source at its own rate: its frames keep their times.
        std::string tail = c.tail;
        // Swaps the leading "-map [outv]" for the same text plus the option, since the option has
        // to follow the map it belongs to.
        tail.replace(0, std::string("-map [outv]").size(), "-map [outv] -fps_mode:v vfr");
        EXPECT_EQ(join(std::vector<std::string>(it + 2, args->end()), " "), tail) << c.name;
        // The graph and the maps have to agree: ffmpeg fails on a mapped label that the graph does
        // not produce, and on a labelled output that nothing maps.
        bool audioGraph = graph.find("[outa]") != std::string::npos;
        EXPECT_EQ(audioGraph, c.tail.find("[outa]") != std::string::npos) << c.name;
        if (!audioGraph) {
            // Without audio the join step is told a=0, even when there is just one clip.
            EXPECT_NE(graph.find("a=0[outv]"), std::string::npos) << c.name;
        }
    }
}

TEST(Reencode, SameSourceTwiceIsTwoInputs) {
    Src a;
    ExportRequest req;
    req.VCodec = "libx264";
    req.NoAudio = true;
    auto args = encodeArgs({clip(a, 1, 2), clip(a, 5, 6.5)}, req, ".mkv");
    ASSERT_TRUE(args.has_value());
    std::string s = join(*args, " ");
    // The first clip starts at 1 s, less than the 1.5 s read ahead, so its seek stops at 0 and it
    // reads 0.9995 + 1 = 1.9995 s. The second reads 1.5 + 1.5 = 3 s from 3.4995. The graph follows
    // directly: with NoAudio no silence input is added.
    EXPECT_NE(s.find("-ss 0.000000 -t 1.999500 -i /v/a.mp4 -ss 3.499500 -t 3.000000 -i /v/a.mp4 -filter_complex"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("[v0][v1]concat=n=2:v=1:a=0[outv]"), std::string::npos);
}

TEST(Reencode, NoVideoFails) {
    Src a;
    a.video = false;
    ExportRequest req;
    req.VCodec = "libx264";
    // An audio-only clip is fine inside a join, but alone it gives encodeArgs no frame format; the
    // error has the same text as frameFormat's.
    auto args = encodeArgs({clip(a, 0, 1)}, req, ".mp4");
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().message(), "none of the clips contain video");
}
