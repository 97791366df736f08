/*
 * Checks how captions get burned into an export. `attachCaptions` validates the request and loads
 * each clip's cues by its source ID, then `writeClipCaptionsIn` turns those cues into one SRT file
 * per clip, timed from the clip's start, and stores the path in the clip. `captionFilter` builds
 * the ffmpeg filter that draws such a file, with `filterArg` and `srtTime` covering the text
 * formats underneath. Files go to a temporary folder made for each test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "export/captions.hpp"
#include "support/clips.hpp"
#include "support/trimora_process.hpp"

namespace fs = std::filesystem;

using testing_support::clip;
using testing_support::readFile;
using testing_support::TempDir;

namespace {
// The ID is the key under which a request's `Captions` map lists the subtitle file for this
// source.
std::shared_ptr<const Media> source(const std::string& id) {
    auto m = std::make_shared<Media>();
    m->ID = id;
    m->Path = "/videos/" + id + ".mp4";
    m->Name = id + ".mp4";
    m->Duration = 100;
    return m;
}

}  // namespace

TEST(ExportCaptions, SrtTime) {
    // Milliseconds are cut, not rounded, so 59.9999 stays at 59,999. Yet 1.001 * 1000 is slightly
    // under 1001 in binary, and it must still give 001. Hours may grow past two digits.
    struct Case {
        double in;
        const char* want;
    } cases[] = {
        {3600 + 120 + 3.4567, "01:02:03,456"}, {1.001, "00:00:01,001"}, {0, "00:00:00,000"},
        {2.0, "00:00:02,000"},                 {360000.5, "100:00:00,500"}, {59.9999, "00:00:59,999"},
    };
    for (auto& c : cases) EXPECT_EQ(srtTime(c.in), c.want) << c.in;
}

TEST(ExportCaptions, FilterArgEscaping) {
    // Two rounds of escaping are expected. The option round turns `C:\` into `C\:\\`, then the
    // graph round doubles each backslash. Brackets, commas and semicolons matter only to the graph
    // and get one backslash. An invalid byte becomes U+FFFD, and the split literal stops the hex
    // escape from taking in the "b" of "byte".
    struct Case {
        std::string in, want;
    } cases[] = {
        {R"(C:\Temp)", R"(C\\:\\\\Temp)"},
        {"it's", R"(it\\\'s)"},
        {"a[1],b;c]", R"(a\[1\]\,b\;c\])"},
        {"plain/path é.srt", "plain/path é.srt"},
        {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
    };
    for (auto& c : cases) EXPECT_EQ(filterArg(c.in), c.want) << c.in;
    // The set holds whole code points, so the three-byte euro sign gets one backslash before its
    // first byte and none inside.
    EXPECT_EQ(escapeChars("a:b\xE2\x82\xAC:", U"\u20AC:"), "a\\:b\\\xE2\x82\xAC\\:");
}

TEST(ExportCaptions, CaptionFilterPlayResAndStyle) {
    graphFormat f;
    f.Width = 1920;
    f.Height = 1080;
    f.CaptionSize = "medium";
    f.CaptionStyle = "outline";
    EXPECT_EQ(captionFilter("/tmp/c/clip_0001.srt", f),
              R"(subtitles=filename=/tmp/c/clip_0001.srt:force_style=PlayResX=512\,PlayResY=288\,)"
              R"(ScaledBorderAndShadow=yes\,Fontsize=16\,BorderStyle=1\,Outline=1.3\,Shadow=0)");

    // The shorter side is always 288 units and the other follows the aspect ratio: 288 * 640 / 480
    // = 384. Font sizes thus keep their proportion to the picture at any resolution. Unknown keys
    // such as "huge" and "shadow" draw as medium and outline.
    struct Case {
        int w, h;
        const char* size;
        const char* style;
        const char* want;
    } cases[] = {
        {1080, 1920, "small", "box", R"(PlayResX=288\,PlayResY=512\,ScaledBorderAndShadow=yes\,Fontsize=12\,BorderStyle=3\,Outline=1.5\,Shadow=0\,OutlineColour=&H00000000)"},
        {640, 480, "large", "outline", R"(PlayResX=384\,PlayResY=288\,ScaledBorderAndShadow=yes\,Fontsize=21\,BorderStyle=1\,Outline=1.3\,Shadow=0)"},
        {720, 576, "huge", "shadow", R"(PlayResX=360\,PlayResY=288\,ScaledBorderAndShadow=yes\,Fontsize=16\,BorderStyle=1\,Outline=1.3\,Shadow=0)"},
    };
    for (auto& c : cases) {
        graphFormat g;
        g.Width = c.w;
        g.Height = c.h;
        g.CaptionSize = c.size;
        g.CaptionStyle = c.style;
        EXPECT_EQ(captionFilter("x.srt", g), std::string("subtitles=filename=x.srt:force_style=") + c.want) << c.w;
    }
}

TEST(ExportCaptions, AttachRefusalsAndNormalising) {
    TempDir t;
    auto srt = t.write("a.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    // An empty `wantErr` means success, and only then are `wantSize` and `wantStyle` compared.
    // Without captions even odd keys pass through unchanged, and the missing filter does not
    // matter.
    struct Case {
        const char* name;
        std::string mode;
        std::map<std::string, std::string> captions;
        bool canDraw;
        std::string size, style;
        std::string wantErr, wantSize, wantStyle;
    } cases[] = {
        {"no captions, copy mode: untouched", "copy", {}, false, "huge", "odd", "", "huge", "odd"},
        {"copy refuses captions", "copy", {{"a", srt}}, true, "", "",
         "lossless export cannot add captions; choose Re-encode or Animated GIF to burn them in", "", ""},
        {"no subtitles filter", "encode", {{"a", srt}}, false, "", "",
         "this ffmpeg cannot draw captions: it was built without the subtitles filter (libass)", "", ""},
        {"unknown keys fall back", "gif", {{"a", srt}}, true, "huge", "shadow", "", "medium", "outline"},
        {"known keys stay", "encode", {{"a", srt}}, true, "large", "box", "", "large", "box"},
        {"missing file", "encode", {{"a", t.path() + "/gone.srt"}}, true, "small", "box",
         "caption file not found: " + t.path() + "/gone.srt", "small", "box"},
    };
    for (auto& c : cases) {
        ExportRequest req;
        req.Mode = parseExportMode(c.mode);
        req.Captions = c.captions;
        req.CaptionSize = c.size;
        req.CaptionStyle = c.style;
        std::vector<clipJob> clips{clip(source("a"), 0, 10)};
        auto st = attachCaptions(req, clips, c.canDraw);
        if (c.wantErr.empty()) {
            // The streamed text is evaluated only when the expectation fails, so `error()` is not
            // called on a success.
            EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
            EXPECT_EQ(req.CaptionSize, c.wantSize) << c.name;
            EXPECT_EQ(req.CaptionStyle, c.wantStyle) << c.name;
        } else {
            ASSERT_FALSE(st.has_value()) << c.name;
            EXPECT_EQ(st.error().message(), c.wantErr) << c.name;
        }
    }
}

TEST(ExportCaptions, AttachGivesEachClipItsSourcesCues) {
    TempDir t;
    auto a = t.write("a.srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n");
    auto b = t.write("b.srt", "1\n00:00:03,000 --> 00:00:04,000\nB1\n\n2\n00:00:05,000 --> 00:00:06,000\nB2\n");
    ExportRequest req;
    req.Mode = ExportMode::Encode;
    req.Captions = {{"a", a}, {"b", b}};
    // The source without captions stands between the other two, so matching cues by position
    // instead of by ID would fail here. It ends up with no cues, which is no error.
    std::vector<clipJob> clips{clip(source("a"), 0, 10), clip(source("c"), 0, 10), clip(source("b"), 0, 10)};
    ASSERT_TRUE(attachCaptions(req, clips, true).has_value());
    ASSERT_EQ(clips[0].cues.size(), 1u);
    EXPECT_EQ(clips[0].cues[0].Text, "A");
    EXPECT_TRUE(clips[1].cues.empty());
    ASSERT_EQ(clips[2].cues.size(), 2u);
    EXPECT_EQ(clips[2].cues[1].Text, "B2");
}

TEST(ExportCaptions, WriteClipCaptionsShiftsAndSkips) {
    TempDir t;
    auto a = source("a");
    // Against the clip from 10 to 20, the cue 8-12 is clamped to 0-2, 13-14 becomes 3-4,
    // 19.9995-20 is only half a millisecond long and is dropped, and 20-22 begins at the cut and
    // is left out.
    std::vector<Cue> cues = {
        {8, 12, "starts before"}, {13, 14, "two\nlines"}, {19.9995, 25, "under a millisecond"}, {20, 22, "after"},
    };
    std::vector<clipJob> clips{
        clip(a, 50, 60, cues),  // no cue inside: no file
        clip(a, 10, 20, cues),
        clip(a, 12.5, 13.5, cues),  // same source, own shift
    };
    std::string folder;
    ASSERT_TRUE(writeClipCaptionsIn(clips, t.path(), folder).has_value());
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with("trimora-captions-"));
    EXPECT_EQ(clips[0].captions, "");
    // The number is the clip's place in the list, counted from 1, so a clip without a file leaves
    // a gap.
    EXPECT_EQ(clips[1].captions, folder + "/clip_0002.srt");
    EXPECT_EQ(clips[2].captions, folder + "/clip_0003.srt");
    EXPECT_FALSE(fs::exists(fs::path(folder) / "clip_0001.srt"));
    EXPECT_EQ(readFile(clips[1].captions),
              "1\n00:00:00,000 --> 00:00:02,000\nstarts before\n\n2\n00:00:03,000 --> 00:00:04,000\ntwo\nlines\n\n");
    // Here 13-14 is cut by the clip's end at 13.5 and becomes 0.5-1. Cue numbers restart at 1 in
    // each file.
    EXPECT_EQ(readFile(clips[2].captions), "1\n00:00:00,500 --> 00:00:01,000\ntwo\nlines\n\n");
    EXPECT_EQ(fs::status(clips[1].captions).permissions() & fs::perms::all, fs::perms(0644));
}

TEST(ExportCaptions, WriteClipCaptionsWithoutCuesMakesNoFolder) {
    TempDir t;
    std::vector<clipJob> clips{clip(source("a"), 0, 5), clip(source("b"), 0, 5, {{6, 7, "later"}})};
    // The old value must be cleared, or the caller would take it for a folder made by this call.
    std::string folder = "stale";
    ASSERT_TRUE(writeClipCaptionsIn(clips, t.path(), folder).has_value());
    EXPECT_EQ(folder, "");
    EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(ExportCaptions, WriteClipCaptionsFolderFailure) {
    std::vector<clipJob> clips{clip(source("a"), 0, 5, {{1, 2, "x"}})};
    std::string folder;
    // Missing parent folders are not created, so the call fails and reports the path it tried. The
    // folder name stays empty, as there is nothing to remove.
    auto st = writeClipCaptionsIn(clips, "/nonexistent-parent-dir/sub", folder);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("mkdir /nonexistent-parent-dir/sub/trimora-captions-"))
        << st.error().message();
    EXPECT_EQ(folder, "");
}
