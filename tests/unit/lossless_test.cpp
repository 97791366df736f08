/*
 * Pins the exact ffmpeg arguments for exporting clips without re-encoding, and the choice of where
 * such a copy ends. `copyClipArgs` turns a clip, the request and the keyframe times into the seek,
 * the length and the stream maps, and the `copyOutputArgs` words follow it, just before the output
 * path. A `CopyStop` moves the ends of picture and sound apart, which decides whether the source
 * is opened once or twice. `losslessStop` works out an end from the packets' decode order, so its
 * tests use a made-up group of pictures. Expected strings are built from shared pieces, so each
 * table spells out only what varies.
 */
#include <gtest/gtest.h>

#include "export/lossless.hpp"
#include "export/lossless_end.hpp"
#include "util/strings.hpp"
#include "support/clips.hpp"

using testing_support::clip;

namespace {
Stream stream(int index, const std::string& type) {
    Stream s;
    s.Index = index;
    s.Type = type;
    return s;
}

// A source with video at index 0 (when `video`) and audio streams after it.
std::shared_ptr<const Media> source(bool video, int audioStreams) {
    auto m = std::make_shared<Media>();
    m->Path = "/v/src.mkv";
    m->Duration = 100;
    // Indexes run without gaps, so in a source without video the first sound stream is 0. That is
    // why the audio-only cases expect `-map 0:0`.
    int idx = 0;
    if (video) m->Video = stream(idx++, "video");
    for (int i = 0; i < audioStreams; i++) m->Audio.push_back(stream(idx++, "audio"));
    return m;
}

using testing_support::exportHead;
// Follows the maps in each clip copy. It keeps the source's metadata but drops its chapters.
const std::string tail = "-c copy -avoid_negative_ts make_zero -map_metadata 0 -map_chapters -1";
// A copy from a keyframe drops what follows it in decode order but is shown before it.
const std::string fromKeyframe = " -copypriorss 0 -bsf:v noise=drop='lt(pts,startpts)',setts=pts=PTS:dts='if(eq(N,0),min(PTS,max(DTS,NEXT_DTS-DURATION)),DTS)'";
}  // namespace

// The last keyframe at or before 10.2 is 9.8, and the seek goes half a millisecond before it:
// 9.7995. The length runs from there to Out, 15 - 9.7995 = 5.2005, so it includes the lead-in from
// the keyframe. `-avoid_negative_ts` appears twice on purpose: the later `auto` from the output
// arguments overrides the `make_zero` in the tail.
TEST(Lossless, WorkedExample) {
    ExportRequest req;
    auto args = copyClipArgs(clip(source(true, 2), 10.2, 15), req, {0, 4.0, 9.8, 12.0, 16.0});
    auto out = copyOutputArgs(".mp4", true);
    args.insert(args.end(), out.begin(), out.end());
    args.push_back("D:\\v\\trip.trimora-part.mp4");
    EXPECT_EQ(join(args, " "), exportHead + " -ss 9.799500 -t 5.200500 -i /v/src.mkv -map 0:0 -map 0:1 " + tail +
                                   fromKeyframe + " -movflags +faststart -avoid_negative_ts auto D:\\v\\trip.trimora-part.mp4");
}

// A keyframe counts as being at In when it lies up to 1 ms later. In 2.0015 is 0.5 ms before
// 2.002, so it seeks to 2.002 - 0.0005 = 2.0015. In 2.0005 is 1.5 ms before it, so the copy falls
// back to the keyframe at 0, where no seek is written and the length is the full 6 seconds. With
// no usable keyframe the seek is In itself, without the half millisecond.
TEST(Lossless, SeekCases) {
    const std::vector<double> kf = {0, 2.002, 4.004};
    struct Case {
        const char* name;
        double in, out;
        std::vector<double> keyframes;
        std::string seek;  // the arguments between the base and "-map"
        bool snapped;
    } cases[] = {
        {"within 1 ms before a keyframe snaps to it", 2.0015, 6, kf, "-ss 2.001500 -t 3.998500 -i /v/src.mkv", true},
        {"just after a keyframe snaps back to 0: no seek", 2.0005, 6, kf, "-t 6.000000 -i /v/src.mkv", true},
        {"exactly on a keyframe seeks half a millisecond early", 4.004, 5, kf, "-ss 4.003500 -t 0.996500 -i /v/src.mkv", true},
        {"no keyframes: exact start even at 0", 0, 3, {}, "-ss 0.000000 -t 3.000000 -i /v/src.mkv", false},
        {"no keyframes: exact start", 7.25, 9, {}, "-ss 7.250000 -t 1.750000 -i /v/src.mkv", false},
        {"first keyframe after the start: not snapped", 0.5, 3, {1.0, 2.0}, "-ss 0.500000 -t 2.500000 -i /v/src.mkv", false},
    };
    for (auto& c : cases) {
        auto got = join(copyClipArgs(clip(source(true, 1), c.in, c.out), ExportRequest{}, c.keyframes), " ");
        // The filter that drops pictures shown before the keyframe belongs only to copies that
        // snapped to one.
        std::string want = exportHead + " " + c.seek + " -map 0:0 -map 0:1 " + tail + (c.snapped ? fromKeyframe : "");
        EXPECT_EQ(got, want) << c.name;
    }
}

// The keyframe list is empty, so the cases seek to exactly 1.0 and differ only in their streams.
// `NoAudio` wins when `AllAudio` is set as well, and with neither set only the first sound stream
// is taken.
TEST(Lossless, StreamMapping) {
    struct Case {
        const char* name;
        bool video;
        int audio;
        bool noAudio, allAudio;
        std::string maps;
        std::string after = "";  // sound alone drops what the demuxer's seek brings before In
    } cases[] = {
        {"audio only source", false, 1, false, false, "-map 0:0", " -copypriorss 0"},
        {"no audio stream", true, 0, false, false, "-map 0:0"},
        {"noAudio", true, 2, true, true, "-map 0:0"},
        {"first audio only", true, 3, false, false, "-map 0:0 -map 0:1"},
        {"all audio in order", true, 3, false, true, "-map 0:0 -map 0:1 -map 0:2 -map 0:3"},
    };
    for (auto& c : cases) {
        ExportRequest req;
        req.NoAudio = c.noAudio;
        req.AllAudio = c.allAudio;
        auto got = join(copyClipArgs(clip(source(c.video, c.audio), 1, 2), req, {}), " ");
        EXPECT_EQ(got, exportHead + " -ss 1.000000 -t 1.000000 -i /v/src.mkv " + c.maps + " " + tail + c.after) << c.name;
    }
}

// The extra flags need both a final output and an extension of the MP4 family, compared without
// regard to case. An intermediate `.mp4` gets nothing.
TEST(Lossless, OutputArgs) {
    struct Case {
        std::string ext;
        bool final;
        bool faststart;
    } cases[] = {
        {".mp4", true, true},  {".MP4", true, true},  {".m4v", true, true}, {".mov", true, true},
        {".mp4", false, false}, {".mkv", true, false}, {".ts", true, false}, {"", true, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(join(copyOutputArgs(c.ext, c.final), " "), c.faststart ? "-movflags +faststart -avoid_negative_ts auto" : "")
            << c.ext;
    // Joining takes no `final` argument, so the flags depend on the extension alone. `-safe 0`
    // stops ffmpeg's concat reader from refusing list entries for the form of their path.
    EXPECT_EQ(join(concatArgs("/o/.trimora-tmp-x/list.txt", ".MOV"), " "),
              exportHead +
                  " -f concat -safe 0 -i /o/.trimora-tmp-x/list.txt -map 0 -c copy -movflags +faststart -avoid_negative_ts auto");
}

// `-t` before an input limits everything read from it, so a picture ending at 14.75 and sound
// ending at 14.98 need the source opened twice. Both seek to 9.7995, giving lengths of 4.9505 and
// 5.1805, and the sound is then mapped from the second input as `1:1`. Without sound one input is
// enough.
TEST(Lossless, StopReadsVideoAndAudioAsTwoInputs) {
    struct Case {
        const char* name;
        int audioStreams;
        bool noAudio;
        std::string want;  // the arguments between the base and the tail
    } cases[] = {
        {"video and audio end apart", 2, false,
         "-ss 9.799500 -t 4.950500 -i /v/src.mkv -ss 9.799500 -t 5.180500 -i /v/src.mkv -map 0:0 -map 1:1"},
        {"no audio: one input", 1, true, "-ss 9.799500 -t 4.950500 -i /v/src.mkv -map 0:0"},
        {"source without audio: one input", 0, false, "-ss 9.799500 -t 4.950500 -i /v/src.mkv -map 0:0"},
    };
    for (auto& c : cases) {
        ExportRequest req;
        req.NoAudio = c.noAudio;
        auto got = copyClipArgs(clip(source(true, c.audioStreams), 10.2, 15), req, {0, 9.8, 12.0}, CopyStop{14.75, 14.98, 15});
        EXPECT_EQ(join(got, " "), exportHead + " " + c.want + " " + tail + fromKeyframe) << c.name;
    }
    // Audio-only sources have no frames to stop early for.
    auto a = copyClipArgs(clip(source(false, 1), 1, 2), ExportRequest{}, {}, CopyStop{1.5, 1.9, 2});
    EXPECT_EQ(join(a, " "), exportHead + " -ss 1.000000 -t 1.000000 -i /v/src.mkv -map 0:0 " + tail + " -copypriorss 0");
    // The `duration` line tells the concat reader how long the segment counts for when placing the
    // next one. Without a value the line is left out.
    EXPECT_EQ(concatListEntry("seg_0001.mkv", 4.2), "file 'seg_0001.mkv'\nduration 4.200000\n");
    EXPECT_EQ(concatListEntry("seg_0002.mkv", std::nullopt), "file 'seg_0002.mkv'\n");
}

// With a packet count one input can serve both streams: it is read to the sound's end, 14.98 -
// 9.7995 = 5.1805, and the filter discards surplus video. `n` starts at 0, so `gte(n,130)` lets
// packets 0 to 129 past the count. With no keyframe before In the seek is 10.2 and the length
// 4.78. Without sound the count is not needed, because `-t` already ends the picture.
TEST(Lossless, StopWithCountedPacketsReadsOneInput) {
    CopyStop stop{14.75, 14.98, 15};
    stop.videoPackets = 130;
    struct Case {
        const char* name;
        int audioStreams;
        bool oneInput;
        std::vector<double> keyframes;
        std::string want;  // the arguments after the base
    } cases[] = {
        {"read to the audio's end, the video dropped past its count", 2, true, {0, 9.8, 12.0},
         "-ss 9.799500 -t 5.180500 -i /v/src.mkv -map 0:0 -map 0:1 " + tail +
             " -copypriorss 0 -bsf:v noise=drop='lt(pts,startpts)+gte(n,130)',setts=pts=PTS:dts='if(eq(N,0),min(PTS,"
             "max(DTS,NEXT_DTS-DURATION)),DTS)'"},
        {"without the filter: two inputs", 1, false, {0, 9.8, 12.0},
         "-ss 9.799500 -t 4.950500 -i /v/src.mkv -ss 9.799500 -t 5.180500 -i /v/src.mkv -map 0:0 -map 1:1 " + tail +
             fromKeyframe},
        {"no keyframe before In: the count alone", 1, true, {12.0},
         "-ss 10.200000 -t 4.780000 -i /v/src.mkv -map 0:0 -map 0:1 " + tail + " -bsf:v noise=drop='gte(n,130)'"},
        {"no audio: the video's own end", 0, true, {0, 9.8, 12.0},
         "-ss 9.799500 -t 4.950500 -i /v/src.mkv -map 0:0 " + tail + fromKeyframe},
    };
    for (auto& c : cases) {
        auto got = copyClipArgs(clip(source(true, c.audioStreams), 10.2, 15), ExportRequest{}, c.keyframes, stop, true,
                                c.oneInput);
        EXPECT_EQ(join(got, " "), exportHead + " " + c.want) << c.name;
    }
}

// A GOP of 25 fps B-pyramid packets from the keyframe at 1.0, in decode order: P every fourth
// frame, then the B-frames it completes.
namespace {
// The packets come out as frames 0, then 4 2 1 3, then 8 6 5 7, up to 24 22 21 23. Decode times
// rise by one frame per packet and start two frames before the first picture. That lead is needed:
// frame 1 is the fourth packet, decoded at 0.92 + 3 * 0.04 = 1.04, exactly when it is shown.
std::vector<SmartPacket> pyramidGop() {
    std::vector<SmartPacket> v;
    double dts = 0.92;
    auto add = [&](int frame, bool key = false) {
        v.push_back({1.0 + frame * 0.04, dts, 0.04, key});
        dts += 0.04;
    };
    add(0, true);
    for (int p = 4; p <= 24; p += 4) {
        add(p);
        add(p - 2);
        add(p - 3);
        add(p - 1);
    }
    return v;
}
}  // namespace

TEST(Lossless, EndBeforeOutNeedingALaterFrame) {
    // Out on frame 12 (1.48): frames 9-11 are B-frames that frame 12 completes.
    auto c = clip(source(true, 0), 1.0, 1.48);
    const std::map<int, std::vector<SmartPacket>> packets = {{0, pyramidGop()}};
    const std::vector<double> keyframes = {0, 1.0};

    // Without a way to hide frame 12 the copy ends before frame 9, three frames short.
    auto plain = losslessStop(c, ExportRequest{}, keyframes, packets, false);
    ASSERT_TRUE(plain);
    // Frame 9 starts at 1 + 9 * 0.04 = 1.36. This end is on the source's clock, and the tolerance
    // absorbs rounding in the sums.
    EXPECT_NEAR(plain->end, 1.36, 1e-9);
    EXPECT_EQ(plain->framesShort, 3);
    EXPECT_FALSE(plain->visible);

    // An edit list shows up to Out; the copy carries frame 12, which ends at 1.52.
    auto hidden = losslessStop(c, ExportRequest{}, keyframes, packets, true);
    ASSERT_TRUE(hidden && hidden->visible);
    // `visible` and `through` are lengths from the copy's start at 1.0, unlike `end`: 1.48 - 1.0
    // is shown and 1.52 - 1.0 is carried.
    EXPECT_NEAR(*hidden->visible, 0.48, 1e-9);
    EXPECT_NEAR(hidden->through, 0.52, 1e-9);
    EXPECT_EQ(hidden->framesShort, 0);

    // Out on the frame after a P-frame and its B-frames needs nothing later: no frame is short.
    auto onP = losslessStop(clip(source(true, 0), 1.0, 1.36), ExportRequest{}, keyframes, packets, false);
    ASSERT_TRUE(onP);
    EXPECT_NEAR(onP->end, 1.36, 1e-9);
    EXPECT_EQ(onP->framesShort, 0);
}
