/*
 * Checks chapter marks for joined exports. `clipChapters` lays the clips end to end, `ffmetadata`
 * writes the marks as text, and `addChapters` saves that text and feeds it to ffmpeg as one more
 * input. `wantsChapters` decides whether an export gets them at all. The last test needs a real
 * ffmpeg and ffprobe on PATH.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "export/chapters.hpp"
#include "ffmpeg/command.hpp"
#include "support/trimora_process.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
clipJob namedClip(const std::string& path, double in, double out, const std::string& name) {
    auto m = std::make_shared<Media>();
    m->Path = path;
    m->Name = pathText(fsPath(path).filename());  // as the probe names it
    clipJob c;
    c.m = m;
    c.in = in;
    c.out = out;
    c.name = name;
    return c;
}
}  // namespace

TEST(Chapters, LaidEndToEndAndTitled) {
    // The lengths 3, 1.5 and 1 put the starts at 0, 3 and 4.5. A blank or empty name falls back to
    // the file name without its last extension.
    std::vector<clipJob> clips{namedClip("/v/trip.mp4", 2, 5, "Arrival"), namedClip("/v/my.video.mkv", 0, 1.5, " "),
                               namedClip("/v/trip.mp4", 7, 8, "")};
    auto ch = clipChapters(clips, {});
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch[0].title, "Arrival");
    EXPECT_EQ(ch[1].title, "my.video");
    EXPECT_EQ(ch[2].title, "trip");
    EXPECT_DOUBLE_EQ(ch[1].start, 3);
    EXPECT_DOUBLE_EQ(ch[2].start, 4.5);
    EXPECT_DOUBLE_EQ(ch[2].end, 5.5);
    // Pieces that start at an earlier keyframe are longer than their clips.
    auto cut = clipChapters(clips, {3.5, 1.5, 2});
    // Given piece lengths replace out minus in: 3.5 + 1.5 + 2 = 7.
    EXPECT_DOUBLE_EQ(cut[1].start, 3.5);
    EXPECT_DOUBLE_EQ(cut[2].end, 7);
}

TEST(Chapters, MetadataEscapesSpecialCharacters) {
    // Times are rounded to milliseconds, so 1.2345 s becomes 1235 both as an end and as the next
    // start, and no gap opens between chapters.
    EXPECT_EQ(ffmetadata({{0, 1.2345, "a=b;c#d\\e\nf"}, {1.2345, 3, "Été"}}),
              ";FFMETADATA1\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1235\ntitle=a\\=b\\;c\\#d\\\\e\\\nf\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1235\nEND=3000\ntitle=Été\n");
}

TEST(Chapters, InputAddedAfterTheLastInput) {
    testing_support::TempDir dir;
    std::vector<std::string> args{"-y", "-ss", "1", "-i", "a.mp4", "-i", "b.mp4", "-map", "0:0", "-c:v", "libx264"};
    ASSERT_TRUE(addChapters(args, dir.path(), {{0, 1, "x"}}).has_value());
    const std::string meta = dir.file("chapters.txt");
    // The new input has index 2 after inputs 0 and 1. It must stand before "-map", since ffmpeg
    // applies options to the next file named, and output options would otherwise land on this
    // input.
    EXPECT_EQ(args, (std::vector<std::string>{"-y", "-ss", "1", "-i", "a.mp4", "-i", "b.mp4", "-f", "ffmetadata", "-i",
                                              meta, "-map", "0:0", "-c:v", "libx264", "-map_chapters", "2"}));
    EXPECT_EQ(testing_support::readFile(meta), ffmetadata({{0, 1, "x"}}));
}

TEST(Chapters, OnlyForJoinedChapterContainers) {
    ExportRequest req;
    // `Chapters` is on by default, which the first checks rely on. The extension is compared
    // without regard to case.
    req.Join = true;
    EXPECT_TRUE(wantsChapters(req, ".MP4", 2));
    EXPECT_TRUE(wantsChapters(req, ".mov", 3));
    EXPECT_TRUE(wantsChapters(req, ".mkv", 2));
    EXPECT_FALSE(wantsChapters(req, ".webm", 2));
    EXPECT_FALSE(wantsChapters(req, ".ts", 2));
    EXPECT_FALSE(wantsChapters(req, ".mp4", 1));
    req.Chapters = false;
    EXPECT_FALSE(wantsChapters(req, ".mp4", 2));
    req.Chapters = true;
    req.Join = false;
    EXPECT_FALSE(wantsChapters(req, ".mp4", 2));
}

// Every title reaches the file as written, whatever its characters (real ffmpeg writes and
// ffprobe reads back).
TEST(Chapters, TitlesSurviveFfmpegLiterally) {
    testing_support::TempDir dir;
    // An unescaped backslash at the end of a title would swallow the line end after it.
    const std::vector<Chapter> chapters = {{0, 1, "ends in \\"},   {1, 2, "two \\\\"}, {2, 3, "a=b;c#d\\e"},
                                           {3, 4, "line\\\\\nbreak"}, {4, 5, "last\\"}};
    // Five seconds of plain colour cover the five one-second chapters.
    std::vector<std::string> args{"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "color=s=32x32:r=5:d=5"};
    ASSERT_TRUE(addChapters(args, dir.path(), chapters).has_value());
    const std::string out = dir.file("c.mkv");
    // The output comes last, because `addChapters` appends "-map_chapters" to the arguments and
    // that option has to precede the file it applies to.
    args.insert(args.end(), {"-c:v", "ffv1", out});
    ASSERT_TRUE(command(Context::background(), "ffmpeg", args).output()) << join(args, " ");
    auto probed = command(Context::background(), "ffprobe", {"-v", "error", "-show_chapters", "-of", "json", out}).output();
    ASSERT_TRUE(probed);
    auto got = nlohmann::json::parse(*probed)["chapters"];
    ASSERT_EQ(got.size(), chapters.size()) << got.dump();
    for (size_t i = 0; i < chapters.size(); i++) EXPECT_EQ(got[i]["tags"]["title"], chapters[i].title) << i;
}
