// Probing: number readers, frame rate and rotation rules, and ffprobe JSON -> Media.
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fs/paths.hpp"
#include "media/probe.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "util/json.hpp"

namespace {

// Each case gives one text, the reader to use and the number that must come back. Neither reader
// reports an error to its caller here: text that can't be read ends up as 0, and so do a zero
// numerator and a zero denominator.
TEST(ProbeNumbers, ParseFloatAndRatio) {
    struct Case {
        std::string text;
        // Zero sends the text to parseFloat. Another character sends it to parseRatio, with that
        // character as the separator.
        char sep;
        double want;
    };
    // The whole text has to be a number: "12abc" gives 0, not 12, while outer spaces are allowed.
    // "nan" and "inf" also give 0, so no non-finite value gets into later sums, and "5/0" gives 0
    // instead of infinity. A ratio without its separator is read as a plain number, so "24" with
    // '/' gives 24, but one bad half spoils it, as "x/2" shows.
    const std::vector<Case> cases = {
        {"12.5", 0, 12.5},       {"  3 ", 0, 3},      {"N/A", 0, 0},         {"", 0, 0},
        {"nan", 0, 0},           {"inf", 0, 0},       {"-1.25", 0, -1.25},   {"1e3", 0, 1000},
        {"12abc", 0, 0},         {"30000/1001", '/', 30000.0 / 1001},        {"25/1", '/', 25},
        {"0/0", '/', 0},         {"5/0", '/', 0},     {"16:15", ':', 16.0 / 15},
        {"0:1", ':', 0},         {"N/A", ':', 0},     {"24", '/', 24},       {"x/2", '/', 0},
    };
    for (auto& c : cases) {
        double got = c.sep ? parseRatio(c.text, c.sep) : parseFloat(c.text);
        // The comparison allows for tiny rounding differences but doesn't accept NaN, so a "nan"
        // that got through would fail here.
        EXPECT_DOUBLE_EQ(got, c.want) << c.text;
    }
}

TEST(ProbeNumbers, PickFrameRate) {
    struct Case {
        std::string avg, r;
        double fps;
        // The chosen ratio keeps ffprobe's own spelling, so "30/1" is not shortened. The bare "30"
        // appears only when neither rate can be used.
        std::string text;
    };
    // The two rates are weighed against each other. 2449/100 is 24.49, about 2 % away from 25, so
    // r is taken; 30000/1001 is about 29.97, far from 60, so the average is taken. The last resort
    // looks at r alone: 1000/1 is kept when there is no average, but an average of 500/1 with no r
    // falls back to 30.
    const std::vector<Case> cases = {
        {"30000/1001", "60/1", 30000.0 / 1001, "30000/1001"},  // r is twice the real rate
        {"0/0", "0/0", 30, "30"},
        {"30/1", "30/1", 30, "30/1"},
        {"2449/100", "25/1", 25, "25/1"},            // within 10 %: r wins
        {"0/0", "25/1", 25, "25/1"},                 // no average
        {"25/1", "1000/1", 25, "25/1"},              // r above 240
        {"0/0", "1000/1", 1000, "1000/1"},           // nothing sane: r as it is
        {"1/2", "1/2", 0.5, "1/2"},                  // below 1, but still positive
        {"500/1", "0/0", 30, "30"},
    };
    for (auto& c : cases) {
        auto fr = pickFrameRate(c.avg, c.r);
        EXPECT_DOUBLE_EQ(fr.fps, c.fps) << c.avg << " " << c.r;
        EXPECT_EQ(fr.text, c.text) << c.avg << " " << c.r;
    }
}

// The result is a whole number of degrees from 0 to 359, whichever source it came from and
// whatever its sign.
TEST(ProbeNumbers, StreamRotation) {
    using nlohmann::json;
    struct Case {
        // A braced list of pairs that start with a string becomes a JSON object, so {{"rotate",
        // "90"}} stands for {"rotate":"90"}.
        json tags, side;
        int want;
    };
    // Whole turns are taken off and negative angles wrapped: 450 - 360 = 90, and -90 + 360 = 270.
    // Fractions are rounded before the wrap, with halves going away from zero, so "89.5" gives 90
    // and "-0.5" becomes -1 and then 359. The tag holds its angle as text, while side data must
    // hold a JSON number, so "90" in quotes there is ignored.
    const std::vector<Case> cases = {
        {json::object(), json::array(), 0},
        {{{"rotate", "90"}}, json::array(), 90},
        {json::object(), json::parse(R"([{"side_data_type":"Display Matrix","rotation":-90}])"), 270},
        {{{"rotate", "90"}}, json::parse(R"([{"rotation":-90}])"), 270},                  // side data wins
        {json::object(), json::parse(R"([{"rotation":90},{"x":1},{"rotation":180}])"), 180},  // the last wins
        {json::object(), json::parse(R"([{"rotation":"90"}])"), 0},                         // not a number
        {{{"rotate", "450"}}, json::array(), 90},
        {{{"rotate", "-450"}}, json::array(), 270},
        {{{"rotate", "89.5"}}, json::array(), 90},
        {{{"rotate", "-0.5"}}, json::array(), 359},
        {{{"rotate", "-360"}}, json::array(), 0},
    };
    for (auto& c : cases) EXPECT_EQ(streamRotation(c.tags, c.side), c.want) << c.tags << c.side;
}

TEST(ProbeNumbers, MatroskaRotation) {
    using nlohmann::json;
    struct Case {
        json tags;
        // No value means that the tag is missing or unreadable, which differs from 0, where the
        // tag is present and asks for no turn.
        std::optional<int> want;
    };
    // The angle is negated and then brought into 0 to 359: 90 gives 360 - 90 = 270, 450 is first a
    // turn of 90 and so also gives 270, and -90 gives 90. The angles 0 and 180 are their own
    // opposites.
    const std::vector<Case> cases = {
        {json::object(), std::nullopt},
        {{{"rotate", "90"}}, std::nullopt},  // the lower-case tag is streamRotation's
        {{{"ROTATE", "abc"}}, std::nullopt},
        {{{"ROTATE", "90"}}, 270},  // clockwise, in ffprobe's counter-clockwise terms
        {{{"ROTATE", "270"}}, 90},
        {{{"ROTATE", "180"}}, 180},
        {{{"ROTATE", "0"}}, 0},
        {{{"ROTATE", "450"}}, 270},
        {{{"ROTATE", "-90"}}, 90},
    };
    for (auto& c : cases) EXPECT_EQ(matroskaRotation(c.tags), c.want) << c.tags;
}

// Pins the exact twelve hex digits for two paths, one of them with letters outside ASCII. The ID
// depends on the path text, so a change to how it is derived gives the same file a different ID
// and fails here.
TEST(ProbeNumbers, MediaID) {
    EXPECT_EQ(mediaID("/videos/trip.mp4"), "098c7d004256");
    EXPECT_EQ(mediaID("/vidéos/été.mkv"), "58757466e6ca");
}

// The paths are cleaned as text: "/a/./b/../c.mp4" becomes "/a/c.mp4" although the test creates
// none of these folders. Doubled and trailing slashes go too, so one file doesn't end up with
// several spellings.
TEST(ProbeNumbers, AbsolutePathIsCleanAndStable) {
    // Read at run time because relative input is resolved against the folder the test was started
    // from.
    auto cwd = std::filesystem::current_path().string();
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"/a/b/c.mp4", "/a/b/c.mp4"},
        {"/a/./b/../c.mp4", "/a/c.mp4"},
        {"//a//c.mp4", "/a/c.mp4"},
        {"/a/b/", "/a/b"},
        {"clip.mp4", cwd + "/clip.mp4"},
        {"./x/../clip.mp4", cwd + "/clip.mp4"},
    };
    for (auto& c : cases) {
        auto got = absolutePath(c.in);
        // Has to stop the test on failure, since the next line reads the value.
        ASSERT_TRUE(got) << c.in;
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

// ---- ffprobe JSON -> Media ------------------------------------------------------------------

FileFacts facts(const std::string& path = "/media/clip.mp4") {
    // Stands in for what mediaFromProbe takes from the file system and not from the JSON. Error
    // messages in later tests name "clip.mp4", the last part of the default path.
    FileFacts f;
    f.path = path;
    f.size = 1234;
    // This moment falls in November 2023, which FullRecord relies on when it checks the year.
    f.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    return f;
}

// Builds one stream object as text. The extra part is pasted in just before the closing brace, so
// it must begin with a comma. It may repeat a key already written, because the JSON parser keeps
// the last value; FullRecord replaces the codec and the frame rates this way.
std::string videoStream(int index, int w, int h, const std::string& extra = "") {
    return "{\"index\":" + std::to_string(index) +
           ",\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":" + std::to_string(w) +
           ",\"height\":" + std::to_string(h) + ",\"avg_frame_rate\":\"25/1\",\"r_frame_rate\":\"25/1\"" + extra + "}";
}

// The format argument holds bare members without braces and must not be empty, or a trailing comma
// would break the JSON. Passing one replaces the default duration of 10.5 as well, so a caller
// that still needs a duration has to give it.
std::string probeJSON(const std::string& streams, const std::string& format = R"("duration":"10.5")") {
    return "{\"streams\":[" + streams + "],\"format\":{\"format_name\":\"mov,mp4\"," + format + "}}";
}

// Checks how stored size, pixel shape and rotation combine into the size shown on screen.
TEST(ProbeJSON, DisplaySizeRules) {
    struct Case {
        std::string name;
        std::string stream;
        int dw, dh, rotation;
        bool square;
    };
    // The width is multiplied by the pixel ratio: 720 * 16 / 15 = 768, and 705 * 10 / 11 = 640.9,
    // rounded to 641. A quarter turn swaps the sides after that, so the rotated anamorphic stream
    // goes from 768x576 to 576x768, while a half turn leaves them alone. A ratio that is missing,
    // "N/A" or "0:1" counts as square.
    const std::vector<Case> cases = {
        {"anamorphic", videoStream(0, 720, 576, R"(,"sample_aspect_ratio":"16:15")"), 768, 576, 0, false},
        {"square 1:1", videoStream(0, 720, 576, R"(,"sample_aspect_ratio":"1:1")"), 720, 576, 0, true},
        {"square 0:1", videoStream(0, 720, 576, R"(,"sample_aspect_ratio":"0:1")"), 720, 576, 0, true},
        {"square N/A", videoStream(0, 720, 576, R"(,"sample_aspect_ratio":"N/A")"), 720, 576, 0, true},
        {"no ratio", videoStream(0, 640, 480), 640, 480, 0, true},
        {"rotated -90", videoStream(0, 1920, 1080, R"(,"side_data_list":[{"rotation":-90}])"), 1080, 1920, 270, true},
        {"rotated 180", videoStream(0, 1920, 1080, R"(,"tags":{"rotate":"180"})"), 1920, 1080, 180, true},
        {"anamorphic rotated", videoStream(0, 720, 576, R"(,"sample_aspect_ratio":"16:15","tags":{"rotate":"90"})"),
         576, 768, 90, false},
        {"rounding", videoStream(0, 705, 576, R"(,"sample_aspect_ratio":"10:11")"), 641, 576, 0, false},
    };
    for (auto& c : cases) {
        auto m = mediaFromProbe(probeJSON(c.stream), facts());
        ASSERT_TRUE(m) << c.name << ": " << m.error().message();
        ASSERT_TRUE(m->Video) << c.name;
        EXPECT_EQ(m->Video->DisplayWidth, c.dw) << c.name;
        EXPECT_EQ(m->Video->DisplayHeight, c.dh) << c.name;
        EXPECT_EQ(m->Video->Rotation, c.rotation) << c.name;
        EXPECT_EQ(m->Video->SquarePixels, c.square) << c.name;
        auto j = mediaJSON(*m)["video"];
        // The key is written only for square pixels, so its presence is what gets compared, not
        // its value.
        EXPECT_EQ(j.contains("squarePixels"), c.square) << c.name;
    }
}

TEST(ProbeJSON, FullRecord) {
    // Two video streams that must be passed over come before the real one, so taking simply the
    // first video stream would fail the Index check below.
    std::string streams =
        videoStream(0, 64, 64, R"(,"codec_name":"mjpeg","disposition":{"attached_pic":1})") + "," +
        videoStream(1, 0, 0) + "," +  // no width: not a main video either
        videoStream(2, 1280, 720,
                    R"(,"profile":"High","pix_fmt":"yuv420p","avg_frame_rate":"30000/1001","r_frame_rate":"60/1","duration":"9.9","tags":{"language":"eng","title":"Main"},"disposition":{"attached_pic":0})") +
        "," +
        R"({"index":3,"codec_type":"audio","codec_name":"aac","sample_rate":"48000","channels":2,"channel_layout":"stereo","duration":"12.25","tags":{"language":"deu"}},)"
        R"({"index":4,"codec_type":"subtitle","codec_name":"mov_text"},)"
        R"({"index":5,"codec_type":"audio","codec_name":"opus","sample_rate":"44100.7","channels":1})";
    auto m = mediaFromProbe(
        probeJSON(streams, R"("format_long_name":"QuickTime / MOV","duration":"11.0","start_time":"0.5","bit_rate":"123456.9")"),
        facts("/media/my clip.mp4"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->ID, mediaID("/media/my clip.mp4"));
    EXPECT_EQ(m->Name, "my clip.mp4");
    EXPECT_EQ(m->Size, 1234);
    // The format's own duration wins over those of the streams, although the audio stream claims a
    // longer 12.25.
    EXPECT_DOUBLE_EQ(m->Duration, 11.0);
    EXPECT_DOUBLE_EQ(m->StartTime, 0.5);
    // The fraction is cut off, not rounded: "123456.9" gives 123456. The sample rate "44100.7" is
    // treated the same way further down.
    EXPECT_EQ(m->BitRate, 123456);
    EXPECT_EQ(m->Format, "mov,mp4");
    EXPECT_EQ(m->FormatLong, "QuickTime / MOV");
    // The full list keeps all six streams, including the cover, the video without a size and the
    // subtitle. Only the choice of Video and Audio filters them.
    ASSERT_EQ(m->Streams.size(), 6u);
    ASSERT_TRUE(m->Video);
    EXPECT_EQ(m->Video->Index, 2);
    EXPECT_EQ(m->Video->Profile, "High");
    // The listed r of 60/1 is twice the average, so the average of 30000/1001 is used.
    EXPECT_NEAR(m->Video->FPS, 29.97, 0.001);
    EXPECT_EQ(m->Video->FrameRate, "30000/1001");
    EXPECT_EQ(m->Video->Language, "eng");
    EXPECT_EQ(m->Video->Title, "Main");
    ASSERT_EQ(m->Audio.size(), 2u);
    // Index is the stream's number in the source file, not its place in Audio: the first audio
    // stream has index 3.
    EXPECT_EQ(m->firstAudio()->Index, 3);
    EXPECT_EQ(m->Audio[1].SampleRate, 44100);

    auto j = mediaJSON(*m);
    // The cover picture keeps its size in the stream list.
    EXPECT_EQ(j["streams"][0]["width"], 64);
    // Comparing the whole object also shows that fields without a value, such as a language or
    // title, are left out.
    EXPECT_EQ(j["streams"][4], (Json{{"index", 4}, {"type", "subtitle"}, {"codec", "mov_text"}}));
    EXPECT_EQ(j["audio"][0]["channelLayout"], "stereo");
    EXPECT_EQ(j["audio"][0]["sampleRate"], 48000);
    // Only the year is compared, so the check holds in whatever time zone the text is written.
    EXPECT_EQ(j["modTime"].get<std::string>().substr(0, 4), "2023");
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The order counts as well as the names. A JSON object that sorts its keys would put "audio"
    // first and fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "size", "modTime", "duration", "startTime", "format",
                                              "formatLong", "bitRate", "streams", "video", "audio"}));
}

// MP4 keeps a track's name as its handler name; the muxers' own labels name nothing.
TEST(ProbeJSON, TrackNamesAndDefaultFlags) {
    struct Case {
        const char* tags;
        const char* disposition;
        std::string title;
        bool isDefault;
    };
    // A title wins over the handler name, which is used only when it isn't a known muxer label. A
    // track without a "default" entry in its disposition is not a default track.
    const std::vector<Case> cases = {
        {R"({"title":"Main","handler_name":"SoundHandler"})", R"({"default":1})", "Main", true},
        {R"({"handler_name":"Commentary"})", R"({"default":0})", "Commentary", false},
        {R"({"handler_name":"SoundHandler"})", R"({"default":1})", "", true},
        {R"({"handler_name":"Core Media Audio"})", "{}", "", false},
        {R"({"handler_name":"ISO Media file produced by Google Inc."})", "{}", "", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.tags);
        // Doubled braces come out of fmt as single literal ones. Only the two plain pairs are
        // filled, with the tags and the disposition, which must therefore be complete JSON
        // objects.
        std::string streams = videoStream(0, 64, 64) + "," +
                              fmt::format(R"({{"index":1,"codec_type":"audio","codec_name":"aac","sample_rate":"48000",)"
                                          R"("channels":2,"tags":{},"disposition":{}}})",
                                          c.tags, c.disposition);
        auto m = mediaFromProbe(probeJSON(streams, R"("duration":"1.0")"), facts("/media/a.mp4"));
        ASSERT_TRUE(m) << m.error().message();
        ASSERT_EQ(m->Audio.size(), 1u);
        EXPECT_EQ(m->Audio[0].Title, c.title);
        EXPECT_EQ(m->Audio[0].Default, c.isDefault);
    }
}

TEST(ProbeJSON, AudioOnlyAndDurations) {
    struct Case {
        std::string name;
        std::string json;
        std::string err;  // "" when it must succeed
        // Compared only when the case succeeds, as is the video flag below.
        double duration;
        bool video;
    };
    const std::string audio = R"({"index":0,"codec_type":"audio","codec_name":"aac","duration":"4.5"})";
    const std::string cover = videoStream(1, 300, 300, R"(,"disposition":{"attached_pic":1})");
    // The format's 10.5 is used before the audio stream's 4.5. When the format says "N/A", the
    // longest stream decides, here 7.25 over 4.5. A zero duration counts as unknown. An attached
    // picture or a data stream doesn't make a file playable, so files with nothing else are
    // refused, even where the data stream has a duration of its own.
    const std::vector<Case> cases = {
        {"audio only", probeJSON(audio), "", 10.5, false},
        {"duration from the longest stream", probeJSON(audio + "," + R"({"index":1,"codec_type":"audio","duration":"7.25"})", R"("duration":"N/A")"), "", 7.25, false},
        {"audio with cover", probeJSON(audio + "," + cover), "", 10.5, false},
        {"cover only", probeJSON(cover), "clip.mp4 has no video or audio streams", 0, false},
        {"no streams", probeJSON(""), "clip.mp4 has no video or audio streams", 0, false},
        {"no duration anywhere", probeJSON(videoStream(0, 320, 240), R"("size":"1")"),
         "could not determine the duration of clip.mp4", 0, true},
        {"zero duration", probeJSON(videoStream(0, 320, 240), R"("duration":"0.000000")"),
         "could not determine the duration of clip.mp4", 0, true},
        {"data only", probeJSON(R"({"index":0,"codec_type":"data","duration":"3"})"), "clip.mp4 has no video or audio streams", 0, false},
    };
    for (auto& c : cases) {
        auto m = mediaFromProbe(c.json, facts());
        if (!c.err.empty()) {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error().message(), c.err) << c.name;
            // A failed result holds no Media, so the checks below can't be run on it.
            continue;
        }
        ASSERT_TRUE(m) << c.name << ": " << m.error().message();
        EXPECT_DOUBLE_EQ(m->Duration, c.duration) << c.name;
        EXPECT_EQ(m->Video.has_value(), c.video) << c.name;
        // The successful cases all lack a main video, so the JSON must not describe one, not even
        // for the file with a cover.
        EXPECT_TRUE(mediaJSON(*m)["video"].is_null()) << c.name;
    }
}

TEST(ProbeJSON, UnexpectedOutput) {
    // Covers text that isn't JSON as well as valid JSON of the wrong shape: an array at the top,
    // "streams" as an object, an index given as text and a duration given as a number where
    // ffprobe writes a string. Each must come back as an error and not as an exception.
    for (std::string bad : {"", "not json", "[1,2]", R"({"streams":{"a":1}})", R"({"streams":[{"index":"zero"}]})",
                            R"({"format":{"duration":12}})"}) {
        auto m = mediaFromProbe(bad, facts());
        ASSERT_FALSE(m) << bad;
        // Searching backwards from position 0 can match only at the very start, so this tests the
        // prefix. The rest of the message is left open.
        EXPECT_EQ(m.error().message().rfind("unexpected ffprobe output: ", 0), 0u) << m.error().message();
    }
}

// ---- Probe with the real ffprobe --------------------------------------------------------

class RealProbe : public ::testing::Test {
protected:
    Tools tools;
    // Only the probing tool is set, as nothing here encodes. The plain name means that ffprobe
    // must be installed where it can be found.
    void SetUp() override { tools.FFprobe = "ffprobe"; }
};

TEST_F(RealProbe, FixturesAndFailures) {
    auto& fx = testing_support::fixtures();
    auto basic = Probe(tools, Context::background(), fx.basic);
    ASSERT_TRUE(basic) << basic.error().message();
    // Real files seldom last an exact number of seconds, as audio and video frames end at
    // different points, hence the tolerance.
    EXPECT_NEAR(basic->Duration, 3.0, 0.05);
    EXPECT_EQ(basic->Video->Width, 320);
    EXPECT_DOUBLE_EQ(basic->Video->FPS, 30);
    EXPECT_EQ(basic->Audio.size(), 1u);
    EXPECT_EQ(basic->Size, static_cast<long long>(std::filesystem::file_size(fx.basic)));

    auto rotated = Probe(tools, Context::background(), fx.rotated);
    ASSERT_TRUE(rotated);
    // A turn of 270 degrees swaps the sides, so the picture is shown taller than it is wide.
    EXPECT_EQ(rotated->Video->Rotation, 270);
    EXPECT_EQ(rotated->Video->DisplayWidth, 240);
    EXPECT_EQ(rotated->Video->DisplayHeight, 320);

    auto anamorphic = Probe(tools, Context::background(), fx.anamorphic);
    ASSERT_TRUE(anamorphic);
    EXPECT_EQ(anamorphic->Video->DisplayWidth, 768);
    EXPECT_FALSE(anamorphic->Video->SquarePixels);

    auto offset = Probe(tools, Context::background(), fx.startOffset);
    ASSERT_TRUE(offset);
    EXPECT_NEAR(offset->StartTime, 1.4, 0.01);

    testing_support::TempDir d;
    struct Case {
        std::string path, want;
    };
    // The first two messages give the full path, the last two only the file name. A file with just
    // a cover can be read by ffprobe and is refused later, when no usable stream is found, so its
    // message differs from that of the text file.
    const std::vector<Case> failures = {
        {d.file("missing.mp4"), "file not found: " + d.file("missing.mp4")},
        {d.path(), d.path() + " is a folder"},
        {fx.notMedia, "ffprobe could not read notes.txt - is it a video file?"},
        {fx.coverOnly, std::filesystem::path(fx.coverOnly).filename().string() + " has no video or audio streams"},
    };
    for (auto& c : failures) {
        auto m = Probe(tools, Context::background(), c.path);
        ASSERT_FALSE(m) << c.path;
        EXPECT_EQ(m.error().message(), c.want);
    }

    // A context that has ended is returned as it is, not as "could not read".
    auto ended = Context::withCancel(Context::background());
    // The context ends before the call, and the file was probed without trouble above, so only the
    // context can make this fail.
    ended.cancel();
    auto m = Probe(tools, ended, fx.basic);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().canceled());
}

}  // namespace

// The format's timecode tag comes first. Without it a stream's tag is used, even from a data
// stream that is neither video nor audio, and with no tag at all the field stays empty.
TEST(ProbeJSON, StartTimecodeFromFormatThenStreamTags) {
    const std::string tmcd = R"({"index":1,"codec_type":"data","codec_name":"none","tags":{"timecode":"01:00:00;00"}})";
    struct Case {
        std::string streams, format, want;
    } cases[] = {
        {videoStream(0, 320, 240) + "," + tmcd, R"("duration":"2")", "01:00:00;00"},
        {videoStream(0, 320, 240) + "," + tmcd, R"("duration":"2","tags":{"timecode":"10:00:00:00"})", "10:00:00:00"},
        {videoStream(0, 320, 240), R"("duration":"2")", ""},
    };
    for (auto& c : cases) {
        auto m = mediaFromProbe(probeJSON(c.streams, c.format), facts());
        ASSERT_TRUE(m) << m.error().message();
        // The text is kept as written, including the semicolon before the frames, which marks
        // drop-frame timecode.
        EXPECT_EQ(m->Timecode, c.want);
    }
}
