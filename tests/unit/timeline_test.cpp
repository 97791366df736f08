// Timeline files: every format read back gives the cut it was written from, at film, PAL,
// NTSC (drop-frame) and mixed rates; golden files guard the text; file URLs stay valid.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/trimora_process.hpp"
#include "timeline/cut.hpp"
#include "timeline/rational.hpp"
#include "timeline/sources.hpp"
#include "timeline/timecode.hpp"
#include "timeline/timeline.hpp"
#include "timeline/xml_reader.hpp"
#include "timeline/xml_writer.hpp"

namespace {

// The round trip runs over this list, so a new format is tested there only once it is added here.
constexpr TimelineFormat kAllFormats[] = {TimelineFormat::Fcpxml, TimelineFormat::Xmeml, TimelineFormat::Mlt,
                                          TimelineFormat::Edl, TimelineFormat::Otio};

// Frame counts are in the source's own rate, and drop-frame follows from that rate alone, so
// callers can't build a source that contradicts itself.
TimelineSource source(std::string path, Rational rate, long long frames, long long startFrame = 0, int audio = 1) {
    TimelineSource s;
    s.path = path;
    s.name = baseName(path);
    s.rate = rate;
    s.width = 320;
    s.height = 240;
    s.audioTracks = audio;
    s.audioChannels = 2;
    s.sampleRate = 48000;
    s.frames = frames;
    s.startFrame = startFrame;
    s.dropFrame = canDropFrame(rate);
    return s;
}

// Three clips over two sources; the second source starts at a 1 h timecode.
Timeline threeClips(Rational rateA, Rational rateB) {
    Timeline t;
    t.name = "Rough cut";
    // One hour is a different number of frames at each rate: 90000 at 25, but 107892 at 30000/1001
    // with drop-frame.
    const long long hourB = timecodeFrames("01:00:00:00", rateB, canDropFrame(rateB)).value();
    t.sources = {source("/media/a b/first take.mov", rateA, 3000), source("/media/c/second.mp4", rateB, 2500, hourB, 2)};
    // Each clip is source index, first frame, end frame and name, with the end not included. The
    // numbers sit on edges: frame 1799 is the last before drop-frame skips its first numbers, and
    // 2999 is one short of the source's 3000 frames. The empty name and the one with & and < test
    // what the writers do with them.
    t.clips = {{0, 7, 130, "Opening"}, {1, 1, 1001, ""}, {0, 1799, 2999, "End & <credits>"}};
    return t;
}

// Lookup as the server does it for EDLs: by the path, else by the file name.
SourceLookup lookupIn(const Timeline& t) {
    // The lookup keeps a reference to the timeline, so it must not be used after the timeline is
    // gone.
    return [&t](const std::string& path, const std::string& name) -> std::optional<SourceFacts> {
        for (auto& s : t.sources)
            if (s.path == path || s.name == name) return SourceFacts{s.path, s.rate, s.startFrame};
        return std::nullopt;
    };
}

// The clip's frames of its own source as the page reads the seconds it is given.
struct PlacedClip {
    std::string path;
    long long in, out;
    std::string name;
    bool operator==(const PlacedClip&) const = default;
};
// Lets a failed comparison print the clips readably; the test framework finds it because it shares
// a namespace with PlacedClip.
std::ostream& operator<<(std::ostream& os, const PlacedClip& c) {
    return os << c.path << " [" << c.in << ", " << c.out << ") \"" << c.name << "\"";
}

std::vector<PlacedClip> placed(const Timeline& t, const ImportedTimeline& r) {
    std::vector<PlacedClip> out;
    for (auto& c : r.clips) {
        // A path that matches no source keeps the clip's own rate, so a wrong path shows up in the
        // comparison instead of being skipped.
        Rational rate = c.rate;
        for (auto& s : t.sources)
            if (s.path == c.path) rate = s.rate;
        // A format may store positions on the sequence's grid rather than the source's. Going
        // through seconds to the source's rate gives numbers that can be compared with the
        // original cut whatever grid was used.
        out.push_back({c.path, frameAt(secondsOf(c.in, c.rate), rate), frameAt(secondsOf(c.out, c.rate), rate), c.name});
    }
    return out;
}

std::vector<PlacedClip> expected(const Timeline& t) {
    std::vector<PlacedClip> out;
    for (auto& c : t.clips) out.push_back({t.sources[c.source].path, c.in, c.out, c.name});
    return out;
}

struct RateCase {
    const char* label;
    Rational a, b;
};

class TimelineRoundTrip : public ::testing::TestWithParam<RateCase> {};

TEST_P(TimelineRoundTrip, EveryFormatGivesBackTheCut) {
    const Timeline t = threeClips(GetParam().a, GetParam().b);
    for (TimelineFormat f : kAllFormats) {
        SCOPED_TRACE(timelineFormatName(f));
        auto text = writeTimeline(f, t, "1.10");
        // An EDL holds a single frame rate, so the mixed cases must be refused with a message that
        // says so. The loop then goes on, because the remaining formats still have to succeed.
        if (f == TimelineFormat::Edl && !(GetParam().a == GetParam().b)) {
            ASSERT_FALSE(text);
            EXPECT_NE(text.error().message().find("one frame rate"), std::string::npos) << text.error().message();
            continue;
        }
        ASSERT_TRUE(text) << text.error().message();
        // The reader isn't told the format. It has to recognise it from the text, which the check
        // of back->format confirms.
        auto back = readTimeline(*text, lookupIn(t));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->format, f);
        // The streamed message is evaluated only when the check fails, so front() is never called
        // on an empty list.
        EXPECT_TRUE(back->problems.empty()) << back->problems.front();
        EXPECT_EQ(placed(t, *back), expected(t)) << *text;
    }
}

// The labels become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rates, TimelineRoundTrip,
                         ::testing::Values(RateCase{"film", {24000, 1001}, {24000, 1001}}, RateCase{"pal", {25, 1}, {25, 1}},
                                           RateCase{"ntsc", {30000, 1001}, {30000, 1001}},
                                           RateCase{"ntsc_high", {60000, 1001}, {60000, 1001}},
                                           RateCase{"mixed_pal_ntsc", {25, 1}, {30000, 1001}},
                                           RateCase{"mixed_film_high", {60000, 1001}, {24000, 1001}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TimelineRates, SequenceGridKeepsEverySourceFrame) {
    const Rational rates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001}};
    for (auto from : rates)
        for (auto to : rates) {
            // A slower grid can't keep every frame: 30 frames of one second would have to share 25
            // places. Equal rates stay in, as the simplest case.
            if (to.value() < from.value()) continue;
            for (long long k : {0LL, 1LL, 7LL, 1000LL, 1001LL, 17982LL, 215784LL}) {
                long long m = rescaleFrames(k, from, to);
                EXPECT_EQ(frameAt(secondsOf(m, to), from), k) << from.num << "/" << from.den << " -> " << to.num << "/" << to.den;
            }
        }
}

// Drop-frame skips numbers, not pictures: two at the start of each minute except every tenth, so
// frame 1800 is called 00:01:00;02. Ten minutes are 18000 - 9 * 2 = 17982 frames, and an hour is
// six times that, 107892. At 60000/1001 four numbers are skipped, which doubles the totals. Each
// row is checked in both directions.
TEST(TimelineTimecode, DropFrameCountsAsPublished) {
    struct Case {
        long long frames;
        Rational rate;
        bool df;
        const char* text;
    } cases[] = {
        {0, {30000, 1001}, true, "00:00:00;00"},      {1799, {30000, 1001}, true, "00:00:59;29"},
        {1800, {30000, 1001}, true, "00:01:00;02"},   {17982, {30000, 1001}, true, "00:10:00;00"},
        {107892, {30000, 1001}, true, "01:00:00;00"}, {3600, {60000, 1001}, true, "00:01:00;04"},
        {215784, {60000, 1001}, true, "01:00:00;00"}, {86400, {24000, 1001}, false, "01:00:00:00"},
        {90000, {25, 1}, false, "01:00:00:00"},      {1800, {30000, 1001}, false, "00:01:00:00"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(timecodeText(c.frames, c.rate, c.df), c.text);
        EXPECT_EQ(timecodeFrames(c.text, c.rate, c.df), std::optional<long long>(c.frames)) << c.text;
    }
    EXPECT_EQ(timecodeFrames("00:01:00;00", {30000, 1001}, true), std::nullopt);  // a number drop-frame skips
    // At 25 frames a second the frame field runs from 0 to 24.
    EXPECT_EQ(timecodeFrames("00:00:00:25", {25, 1}, false), std::nullopt);
    // With no timecode given, a rate that can drop frames starts as drop-frame. A given timecode
    // decides by its separator, and a colon means non-drop.
    EXPECT_EQ(startTimecode("", {30000, 1001}).dropFrame, true);
    EXPECT_EQ(startTimecode("01:00:00:00", {30000, 1001}).dropFrame, false);
    // 10 h * 3600 s * 25 = 900000 frames.
    EXPECT_EQ(startTimecode("10:00:00:00", {25, 1}).frames, 900000);
}

// Frame n lies at n * den / num seconds, kept as a fraction because 1001/30000 has no exact
// decimal form. Whole seconds are shortened (50/25 is "2s"), but other fractions keep the rate
// below the line: "10/25s", not "2/5s". Rates given as decimals snap to the exact one nearby, so
// 29.97 becomes 30000/1001.
TEST(TimelineRates, FcpxmlTimesAreExactFractions) {
    EXPECT_EQ(fcpTime(1, {30000, 1001}), "1001/30000s");
    EXPECT_EQ(fcpTime(2, {30000, 1001}), "2002/30000s");
    EXPECT_EQ(fcpTime(50, {25, 1}), "2s");
    EXPECT_EQ(fcpTime(10, {25, 1}), "10/25s");
    EXPECT_EQ(fcpTime(0, {24000, 1001}), "0s");
    EXPECT_EQ(parseRate("30000/1001"), std::optional<Rational>(Rational{30000, 1001}));
    EXPECT_EQ(parseRate("50/2"), std::optional<Rational>(Rational{25, 1}));
    EXPECT_EQ(parseRate("0/0"), std::nullopt);
    EXPECT_EQ(rateFromDouble(23.976023976023978), (Rational{24000, 1001}));
    EXPECT_EQ(rateFromDouble(29.97), (Rational{30000, 1001}));
    EXPECT_EQ(rateFromDouble(25.0), (Rational{25, 1}));
}

TEST(TimelineUrls, PathsBecomeValidFileUrlsAndBack) {
    struct Case {
        const char* path;
        const char* url;
    } cases[] = {
        {"/home/ann/My Films/take 1.mov", "file:///home/ann/My%20Films/take%201.mov"},
        {"/home/ann/Sommer/Überfahrt – Öl.mp4", "file:///home/ann/Sommer/%C3%9Cberfahrt%20%E2%80%93%20%C3%96l.mp4"},
        {"C:\\Users\\Ann\\Videos\\a#b%c.mp4", "file:///C:/Users/Ann/Videos/a%23b%25c.mp4"},
        {"D:/clips/映画.mkv", "file:///D:/clips/%E6%98%A0%E7%94%BB.mkv"},
    };
    for (auto& c : cases) {
        // Escapes are made from the UTF-8 bytes, so one letter can give several: the U with dots
        // becomes %C3%9C. A percent sign in the path has to become %25, or it would be decoded as
        // an escape on the way back. Drive letters get a slash in front.
        EXPECT_EQ(mediaURL(c.path), c.url);
        std::string back = c.path;
        // The URL holds only forward slashes, so a path written with backslashes comes back with
        // forward ones.
        for (auto& ch : back)
            if (ch == '\\') ch = '/';
        EXPECT_EQ(pathFromURL(c.url), back);
    }
    // The host localhost means this machine and is dropped, while another host is kept as a
    // network path. An escaped drive colon (%3a) still counts as a drive, so the slash before it
    // goes. Text that is no URL is returned as it is.
    EXPECT_EQ(pathFromURL("file://localhost/Volumes/A/b%20c.mov"), "/Volumes/A/b c.mov");
    EXPECT_EQ(pathFromURL("file://localhost/C%3a/x/y.mov"), "C:/x/y.mov");
    EXPECT_EQ(pathFromURL("file://server/share/y.mov"), "//server/share/y.mov");
    EXPECT_EQ(pathFromURL("/plain/path.mov"), "/plain/path.mov");
}

TEST(TimelineXml, EscapesAndReadsBack) {
    XmlWriter x;
    x.open("a", {{"q", "\"x\" & 'y' <z>"}});
    // XML 1.0 has no way to write the control character 01, even as a reference, so the writer
    // leaves it out and the text read back is shorter.
    x.leaf("b", "1 < 2 & 3 > 2\x01");
    std::string text = x.finish();
    auto root = parseXml(text);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ((*root)->attr("q"), "\"x\" & 'y' <z>");
    EXPECT_EQ((*root)->childText("b"), "1 < 2 & 3 > 2");

    // A declared entity is accepted as long as nothing uses it. Hex C9 and decimal 233 are the two
    // cases of the same accented letter and come out as two UTF-8 bytes each; the CDATA content is
    // taken as text, not as an element.
    auto refs = parseXml("<?xml version='1.0'?><!DOCTYPE x [<!ENTITY e 'boom'>]><!-- c --><x a='&#x00C9;&#233;'><![CDATA[<raw>]]></x>");
    ASSERT_TRUE(refs) << refs.error().message();
    EXPECT_EQ((*refs)->attr("a"), "\xC3\x89\xC3\xA9");
    EXPECT_EQ((*refs)->text, "<raw>");

    // In turn: crossed tags, a tag cut off, an unquoted value, an unknown entity, a second root,
    // no root at all, and a reference to character zero.
    for (const char* bad : {"<a><b></a>", "<a", "<a x=1/>", "<a>&e;</a>", "<a></a><b/>", "text", "<a>&#0;</a>"}) {
        auto r = parseXml(bad);
        EXPECT_FALSE(r) << bad;
    }
    auto err = parseXml("<a>\n<b>\n</a>");
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().message().find("line 3"), std::string::npos) << err.error().message();
}

TEST(TimelineImport, ClipsThatCannotBePlacedAreNamed) {
    const char* fcp = R"(<?xml version="1.0"?><fcpxml version="1.10"><resources>
<format id="r1" frameDuration="1/25s"/>
<asset id="r2" name="a.mov" start="0s" duration="10s" format="r1"><media-rep kind="original-media" src="file:///m/a.mov"/></asset>
</resources><library><event><project><sequence format="r1"><spine>
<asset-clip ref="r2" offset="0s" name="one" start="1s" duration="2s"/>
<gap offset="2s" duration="1s"/>
<ref-clip ref="r9" offset="3s" name="compound" duration="1s"/>
<asset-clip ref="r7" offset="4s" name="lost" duration="1s"/>
</spine></sequence></project></event></library></fcpxml>)";
    // No lookup is needed here because the file carries its own media path. The start of 1 s at
    // 1/25 s a frame is frame 25, and 2 s more ends at 75. The gap is no problem in itself but
    // counts as clip 2, which is why the two clips that can't be placed are numbered 3 and 4.
    auto r = readTimeline(fcp, nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->clips.size(), 1u);
    EXPECT_EQ(r->clips[0].path, "/m/a.mov");
    EXPECT_EQ(r->clips[0].in, 25);
    EXPECT_EQ(r->clips[0].out, 75);
    EXPECT_EQ(r->clips[0].name, "one");
    ASSERT_EQ(r->problems.size(), 2u);
    EXPECT_NE(r->problems[0].find("clip 3 (compound)"), std::string::npos) << r->problems[0];
    EXPECT_NE(r->problems[1].find("clip 4 (lost)"), std::string::npos) << r->problems[1];

    const char* edl = "TITLE: x\nFCM: NON-DROP FRAME\n\n"
                      "001  KNOWN    V     C        00:00:01:00 00:00:02:00 00:00:00:00 00:00:01:00\n"
                      "* FROM CLIP NAME: known.mov\n"
                      "002  OTHER    V     C        00:00:01:00 00:00:02:00 00:00:01:00 00:00:02:00\n"
                      "* FROM CLIP NAME: other.mov\n"
                      "003  KNOWN    V     D    010 00:00:03:00 00:00:04:00 00:00:02:00 00:00:03:00\n"
                      "* FROM CLIP NAME: known.mov\n"
                      "004  KNOWN    V     C\n";
    auto lookup = [](const std::string&, const std::string& name) -> std::optional<SourceFacts> {
        if (name == "known.mov") return SourceFacts{"/m/known.mov", {25, 1}, 0};
        return std::nullopt;
    };
    // Event 001 is placed. The unreadable last line is reported first, ahead of the events that
    // could be read but not placed: 002, whose name the lookup doesn't know, and 003, which is a
    // dissolve rather than a cut.
    auto e = readTimeline(edl, lookup);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->clips.size(), 1u);
    EXPECT_EQ(e->clips[0].in, 25);
    ASSERT_EQ(e->problems.size(), 3u);
    EXPECT_NE(e->problems[0].find("line 10"), std::string::npos) << e->problems[0];
    EXPECT_NE(e->problems[1].find("event 002 (other.mov)"), std::string::npos) << e->problems[1];
    EXPECT_NE(e->problems[2].find("event 003"), std::string::npos) << e->problems[2];

    // A damaged tracks value still gives a result, with the trouble listed in problems; text that
    // is no known timeline at all gives an error instead.
    EXPECT_FALSE(readTimeline("{\"OTIO_SCHEMA\": \"Timeline.1\", \"tracks\": {\"OTIO_SCHEMA\": \"Stack.1\", \"children\": 5}}", nullptr)
                     ->problems.empty());
    EXPECT_FALSE(readTimeline("<html/>", nullptr));
    EXPECT_FALSE(readTimeline("hello", nullptr));
}

TEST(TimelineExport, RefusesWhatAFormatCannotSay) {
    Timeline t = threeClips({25, 1}, {25, 1});
    // One clip more than the 999 events an EDL can number. The clips are one frame long and valid
    // in themselves, so only their count can cause the refusal.
    t.clips.assign(1000, TimelineClip{0, 0, 1, ""});
    auto edl = writeTimeline(TimelineFormat::Edl, t, "");
    ASSERT_FALSE(edl);
    EXPECT_NE(edl.error().message().find("999"), std::string::npos);
    // 12.5 frames a second, which neither of these two formats can state.
    Timeline odd = threeClips({25, 2}, {25, 2});
    EXPECT_FALSE(writeTimeline(TimelineFormat::Xmeml, odd, ""));
    EXPECT_FALSE(writeTimeline(TimelineFormat::Edl, odd, ""));
}

TEST(TimelineExport, ClipsBecomeWholeFramesNeverPastTheMedia) {
    Media m;
    m.ID = "a";
    m.Path = "/m/a.mp4";
    m.Name = "a.mp4";
    m.Duration = 4.004;  // 120 frames of 29.97
    Stream v;
    v.Type = "video";
    v.FrameRate = "30000/1001";
    v.FPS = 29.97;
    v.Width = 320;
    v.Height = 240;
    m.Video = v;
    m.Timecode = "00:59:59;00";
    auto shared = std::make_shared<const Media>(m);
    // An unknown id gives a null pointer, which timelineFromClips must turn into an error, as the
    // last check shows.
    auto find = [&](const std::string& id) { return id == "a" ? shared : nullptr; };
    // In on a frame start written as the page rounds it, Out at the media's end and past it.
    auto t = timelineFromClips({{"a", 1001.0 / 30000 * 3 - 1e-7, 4.004, "x"}, {"a", 0, 99, ""}}, find, "cut");
    ASSERT_TRUE(t) << t.error().message();
    // The time is just under the start of frame 3, so simple rounding down would give 2 and add a
    // frame the user didn't choose.
    EXPECT_EQ(t->clips[0].in, 3);
    EXPECT_EQ(t->clips[0].out, 120);
    // The end at 99 s is cut to the media's 120 frames instead of being refused.
    EXPECT_EQ(t->clips[1].out, 120);
    EXPECT_EQ(t->sources[0].startFrame, timecodeFrames("00:59:59;00", {30000, 1001}, true));
    EXPECT_TRUE(t->sources[0].dropFrame);
    // Frame 30 runs from 1.001 s to about 1.034 s, so this clip lies inside one frame and is
    // refused, as no whole frame is left.
    EXPECT_FALSE(timelineFromClips({{"a", 1.002, 1.03, ""}}, find, "cut"));
    EXPECT_FALSE(timelineFromClips({{"b", 0, 1, ""}}, find, "cut"));
}

// ---- golden files -----------------------------------------------------------------------------

std::string goldenDir() { return std::string(TRIMORA_SOURCE_DIR) + "/tests/unit/golden/"; }

// TRIMORA_UPDATE_GOLDEN=1 rewrites the files; review the diff by hand against each format's
// published description before committing it.
void checkGolden(const std::string& name, const std::string& text) {
    const std::string path = goldenDir() + name;
    // Any value turns this on, even an empty one or "0", because only the variable's presence is
    // tested. Nothing is compared in that run, so it says nothing about whether the text is right.
    if (std::getenv("TRIMORA_UPDATE_GOLDEN")) {
        // Binary mode keeps the line ends as written, so the files come out the same on every
        // platform.
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    EXPECT_EQ(text, testing_support::readFile(path)) << "golden file " << name;
}

struct GoldenCase {
    const char* file;
    TimelineFormat format;
    const char* version;
    Rational rate;
};

class TimelineGolden : public ::testing::TestWithParam<GoldenCase> {};

// Both sources share one rate, which the EDL rows need. The clips refer to sources by index, so
// the first source can be given a new path and name here; a drive letter, a space and a letter
// outside ASCII bring the path handling into the compared text.
TEST_P(TimelineGolden, TextIsUnchanged) {
    const GoldenCase& g = GetParam();
    Timeline t = threeClips(g.rate, g.rate);
    t.sources[0].path = "C:\\Film Projekt\\Überfahrt 1.mov";
    t.sources[0].name = "Überfahrt 1.mov";
    auto text = writeTimeline(g.format, t, g.version);
    ASSERT_TRUE(text) << text.error().message();
    checkGolden(g.file, *text);
}

INSTANTIATE_TEST_SUITE_P(Files, TimelineGolden,
                         ::testing::Values(GoldenCase{"pal.fcpxml", TimelineFormat::Fcpxml, "1.10", {25, 1}},
                                           GoldenCase{"ntsc_1_9.fcpxml", TimelineFormat::Fcpxml, "1.9", {30000, 1001}},
                                           GoldenCase{"ntsc.xml", TimelineFormat::Xmeml, "", {30000, 1001}},
                                           GoldenCase{"pal.mlt", TimelineFormat::Mlt, "", {25, 1}},
                                           GoldenCase{"ntsc.edl", TimelineFormat::Edl, "", {30000, 1001}},
                                           GoldenCase{"film.edl", TimelineFormat::Edl, "", {24000, 1001}},
                                           GoldenCase{"film.otio", TimelineFormat::Otio, "", {24000, 1001}}),
                         [](const auto& info) {
                             // Test names can't contain dots, so "pal.fcpxml" runs as
                             // "pal_fcpxml".
                             std::string n = info.param.file;
                             for (auto& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

}  // namespace
