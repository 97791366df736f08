// Where a copy's turn goes on the command line for the ffmpeg at hand.
#include <gtest/gtest.h>

#include <memory>

#include "export/rotate.hpp"
#include "support/clips.hpp"
#include "util/strings.hpp"

using testing_support::clip;

namespace {

std::shared_ptr<const Media> videoSource(int rotation = 0, bool tag = false) {
    auto m = std::make_shared<Media>();
    Stream v;
    v.Type = "video";
    v.Rotation = rotation;
    v.RotationTag = tag;
    m->Video = v;
    return m;
}

TEST(Rotation, FfmpegMajorVersion) {
    const std::pair<const char*, int> cases[] = {
        {"ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers", 5},
        {"ffmpeg version 6.0 Copyright (c) 2000-2023", 6},
        {"ffmpeg version 7.1.1-1ubuntu1 Copyright", 7},
        {"ffmpeg version n6.1.2 Copyright", 6},
        {"ffmpeg version 4.4.2-0ubuntu0.22.04.1", 4},
        {"ffmpeg version N-113548-g6fbd2a8 Copyright", 1000},  // a git build: newer than any release
        {"ffmpeg version git-2023-01-01", 0},
        {"", 0},
        {"ffprobe version 6.0", 0},
    };
    for (auto& [line, want] : cases) EXPECT_EQ(ffmpegMajorVersion(line), want) << line;
}

// The turn of a copy: an output "rotate" tag up to ffmpeg 5, the input's display rotation from 6
// (where the tag is dropped); Matroska's ROTATE tag in both.
TEST(Rotation, ArgumentsForTheFfmpegAtHand) {
    auto turned = [](std::shared_ptr<const Media> m, int rotate) {
        clipJob c = clip(std::move(m), 0, 1);
        c.rotate = rotate;
        return c;
    };
    struct Case {
        const char* name;
        clipJob c;
        const char* ext;
        int major;
        std::string input, output;
    } cases[] = {
        {"5.1 mp4", turned(videoSource(), 90), ".mp4", 5, "", "-metadata:s:v:0 rotate=270"},
        {"6 mp4", turned(videoSource(), 90), ".mp4", 6, "-display_rotation:v:0 270", ""},
        {"7 mov half", turned(videoSource(), 180), ".MOV", 7, "-display_rotation:v:0 180", ""},
        // The source's own quarter turn (a matrix, ffprobe's 270) and the clip's make a half turn.
        {"7 own and clip", turned(videoSource(270), 90), ".mp4", 7, "-display_rotation:v:0 180", ""},
        {"7 undone", turned(videoSource(270), 270), ".mp4", 7, "-display_rotation:v:0 0", ""},
        {"7 mkv", turned(videoSource(), 90), ".mkv", 7, "", "-metadata:s:v:0 ROTATE=90"},
        {"5 mkv", turned(videoSource(), 90), ".mkv", 5, "", "-metadata:s:v:0 ROTATE=90"},
        // A ROTATE tag of the source is written again, as a matrix in MP4.
        {"7 tag into mp4", turned(videoSource(270, true), 0), ".mp4", 7, "-display_rotation:v:0 270", ""},
        {"5 tag into mp4", turned(videoSource(270, true), 0), ".mp4", 5, "", "-metadata:s:v:0 rotate=270"},
        {"unturned", turned(videoSource(270), 0), ".mp4", 7, "", ""},
        {"no record in ts", turned(videoSource(), 90), ".ts", 7, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rotationArgs(c.c, c.ext, c.major);
        EXPECT_EQ(join(r.input, " "), c.input);
        EXPECT_EQ(join(r.output, " "), c.output);
    }
    // The input part goes before the picture's input, the first one.
    std::vector<std::string> args = {"-ss", "1", "-i", "v.mkv", "-i", "a.mkv", "-c", "copy"};
    addRotationArgs(args, turned(videoSource(), 90), ".mp4", 6);
    EXPECT_EQ(join(args, " "), "-ss 1 -display_rotation:v:0 270 -i v.mkv -i a.mkv -c copy");
}

}  // namespace
