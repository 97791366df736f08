/*
 * Checks the way from caption bytes to cues in stages: decodeText turns file bytes into UTF-8,
 * parseSRT turns that text into cues, parseSRTTime reads a single time, and loadSRT starts from a
 * path on disk. Cue lists are compared as JSON text through dump, so one string comparison covers
 * start, end and text together. Most rules sit in tables whose row name or input is printed when a
 * row fails. The file tests write their inputs into a temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "captions/srt.hpp"
#include "export/srt_file.hpp"
#include "support/trimora_process.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::TempDir;

namespace {
std::string dump(const std::vector<Cue>& cues) {
    Json j = Json::array();
    for (auto& c : cues) j.push_back(cueJSON(c));
    return j.dump();
}

// Writes each code unit low byte first, so U+20AC becomes AC 20. Surrogates go through unpaired
// and unchecked, which lets the edge cases build broken input. No byte order mark is added;
// callers put FF FE in front themselves.
std::string utf16le(std::u16string_view s) {
    std::string out;
    for (char16_t u : s) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}
}  // namespace

// The same two cues with "é" and "€" in every supported encoding.
TEST(SRT, EncodingsGiveTheSameCues) {
    // The literal is split before "5" because a hex escape swallows every hex digit that follows
    // it: \xAC5 would be read as one escape too large for a char.
    const std::string plain = "1\n00:00:01,000 --> 00:00:02,500\nCaf\xC3\xA9 \xE2\x82\xAC" "5\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n";
    auto expected = parseSRT(plain);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected[0].Text, "Caf\xC3\xA9 \xE2\x82\xAC" "5");

    std::string crlf;
    for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::u16string u16 = u"1\n00:00:01,000 --> 00:00:02,500\nCaf\u00e9 \u20ac5\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n";
    // The same text with the high byte first, so U+20AC becomes 20 AC here.
    std::string be;
    for (char16_t u : u16) {
        be += static_cast<char>(u >> 8);
        be += static_cast<char>(u & 0xFF);
    }
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"utf-8", plain},
        {"utf-8 bom crlf", "\xEF\xBB\xBF" + crlf},
        {"utf-16le bom", "\xFF\xFE" + utf16le(u16)},
        {"utf-16be bom", "\xFE\xFF" + be},
        {"windows-1252", "1\n00:00:01,000 --> 00:00:02,500\nCaf\xE9 \x80" "5\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n"},
        {"lone cr line ends", "1\r00:00:01,000 --> 00:00:02,500\rCaf\xC3\xA9 \xE2\x82\xAC" "5\r\r2\r00:00:03,000 --> 00:00:04,000\rBye\r"},
    };
    // Comparing cues rather than decoded text lets the rows differ in line ends. The windows-1252
    // row has no mark to announce it: its E9 is followed by a space, which is not valid UTF-8, and
    // 80 is the euro sign in that code page.
    for (auto& c : cases) EXPECT_EQ(dump(parseSRT(decodeText(c.bytes))), dump(expected)) << c.name;
}

// A valid pair is joined: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A surrogate without
// its partner becomes one U+FFFD, and the unit after it is kept. The s suffix on some inputs keeps
// the zero bytes inside the literal, where a plain C string would end at the first one.
TEST(SRT, DecodeEdgeCases) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"surrogate pair", "\xFF\xFE" + utf16le(u"a\xD83D\xDE00"), "a\xF0\x9F\x98\x80"},
        {"lone high surrogate", "\xFF\xFE" + utf16le(u"\xD83Dx"), "\xEF\xBF\xBDx"},
        {"lone low surrogate", "\xFF\xFE" + utf16le(u"\xDE00"), "\xEF\xBF\xBD"},
        {"odd last byte ignored", "\xFF\xFE" "a\0b"s, "a"},
        {"cp1252 undefined positions keep their value", "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"cp1252 quotes and latin-1", "\x93hi\x94 \xFF", "\xE2\x80\x9Chi\xE2\x80\x9D \xC3\xBF"},
        {"utf-16 without bom is not recognised", utf16le(u"hi"), "h\0i\0"s},
    };
    for (auto& c : cases) EXPECT_EQ(decodeText(c.in), c.want) << c.name;
}

// A line of digits just before a timing line is taken as the number of the next cue, since files
// may lack the blank line between cues; the price is that real text such as "2024" is lost there.
// The end time is read less strictly than the start, so 02,5009 gives 2.5 while 01,0000 makes the
// line no timing line at all.
TEST(SRT, ParseRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // JSON of the cues
    } cases[] = {
        {"number without blank line before the next timing line",
         "1\n00:00:01,000 --> 00:00:02,000\nHello\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n",
         R"([{"start":1.0,"end":2.0,"text":"Hello"},{"start":3.0,"end":4.0,"text":"World"}])"},
        {"a digits-only last line is dropped even when it is a year",
         "00:00:01,000 --> 00:00:02,000\nIn the year\n2024\n00:00:03,000 --> 00:00:04,000\nx\n",
         R"([{"start":1.0,"end":2.0,"text":"In the year"},{"start":3.0,"end":4.0,"text":"x"}])"},
        {"empty and zero-length cues are left out",
         "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:05,000 --> 00:00:05,000\nzero\n\n3\n00:00:06,000 --> 00:00:05,000\nback\n\n"
         "4\n00:00:07,000 --> 00:00:08,000\nkept\n",
         R"([{"start":7.0,"end":8.0,"text":"kept"}])"},
        {"text after a blank line belongs to no cue",
         "00:00:01,000 --> 00:00:02,000\n  one  \n\ttwo\n\nstray\n\n00:00:03,000 --> 00:00:04,000\nthree\n",
         R"([{"start":1.0,"end":2.0,"text":"one\ntwo"},{"start":3.0,"end":4.0,"text":"three"}])"},
        {"sorted by start, equal starts keep file order",
         "00:00:05,000 --> 00:00:06,000\nlate\n\n00:00:01,000 --> 00:00:02,000\nfirst\n\n00:00:01,000 --> 00:00:03,000\nsecond\n",
         R"([{"start":1.0,"end":2.0,"text":"first"},{"start":1.0,"end":3.0,"text":"second"},{"start":5.0,"end":6.0,"text":"late"}])"},
        {"no hours, mixed separators, settings after the end",
         "00:01,5 --> 00:03.250 X1:10 align:start\n<i>tagged</i>\n",
         R"([{"start":1.5,"end":3.25,"text":"<i>tagged</i>"}])"},
        {"hours of any width", "100:00:00,000 --> 100:00:01,000\nlong\n",
         R"([{"start":360000.0,"end":360001.0,"text":"long"}])"},
        {"times without fractions are not timing lines", "00:00:01 --> 00:00:02\nnope\n", "[]"},
        {"four fraction digits on the start are not a timing line", "00:00:01,0000 --> 00:00:02,000\nnope\n", "[]"},
        {"the end takes three fraction digits and ignores the rest", "00:00:01,000-->00:00:02,5009\nyes\n",
         R"([{"start":1.0,"end":2.5,"text":"yes"}])"},
        {"three-digit minutes are not a time", "00:100:01,000 --> 00:00:02,000\nnope\n", "[]"},
        {"last cue without trailing line end", "00:00:01,000 --> 00:00:02,000\nend", R"([{"start":1.0,"end":2.0,"text":"end"}])"},
    };
    for (auto& c : cases) EXPECT_EQ(dump(parseSRT(c.text)), c.want) << c.name;
}

// Fraction digits count by their place, so ",5" is half a second and ",050" is 0.05. Hours may be
// missing and fields may be short: "2:3.4" is 2 * 60 + 3.4 = 123.4.
TEST(SRT, ParseTime) {
    struct Case {
        const char* in;
        double want;
    } cases[] = {
        {"00:01,5", 1.5}, {"00:03.250", 3.25}, {"01:02:03,456", 3723.456}, {"0:00:00,050", 0.05},
        {"100:00:00,000", 360000}, {"2:3.4", 123.4},
    };
    for (auto& c : cases) EXPECT_DOUBLE_EQ(parseSRTTime(c.in), c.want) << c.in;
}

TEST(SRT, LoadErrors) {
    TempDir t;
    auto bad = t.write("notes.txt", "just some text\nno timing here\n");
    // This file has a proper timing line, but the cue ends before it starts and is dropped. That
    // leaves no cues, so the message is the same as for a file without any timing.
    auto dead = t.write("dead.srt", "1\n00:00:02,000 --> 00:00:01,000\nbackwards\n");
    auto missing = t.file("missing.srt");
    struct Case {
        std::string path, want;
    } cases[] = {
        {missing, "caption file not found: " + missing},
        {t.path(), t.path() + " is a folder"},
        {bad, "no captions found in notes.txt - is it an .srt file?"},
        {dead, "no captions found in dead.srt - is it an .srt file?"},
    };
    for (auto& c : cases) {
        auto r = loadSRT(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().message(), c.want);
    }
}

TEST(SRT, SizeLimitIsInclusive) {
    TempDir t;
    const std::string head = "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n";
    auto exact = t.write("exact.srt", head);
    // Growing the file pads it with zero bytes. The blank line at the end of head keeps that
    // padding out of the cue, as text after a blank line belongs to none.
    fs::resize_file(exact, maxCaptionFileSize);
    auto cues = loadSRT(exact);
    ASSERT_TRUE(cues.has_value()) << cues.error().message();
    EXPECT_EQ(dump(*cues), R"([{"start":1.0,"end":2.0,"text":"Hi"}])");

    auto over = t.write("over.srt", head);
    fs::resize_file(over, maxCaptionFileSize + 1);
    auto r = loadSRT(over);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "over.srt is too large to be an .srt caption file");
}
