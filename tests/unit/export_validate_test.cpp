// Export request decoding, output naming and the mode checks.
#include <gtest/gtest.h>

#include "export/names.hpp"
#include "export/runner.hpp"
#include "export/validate.hpp"
#include "fs/casefold.hpp"
#include "fs/paths.hpp"
#include "util/strings.hpp"
#include "util/json.hpp"

namespace {
// A source record in memory, with no file behind it. It fills the stream fields that
// formatSignature() prints, and its two audio streams are alike, so a test can change just one
// field and know what caused the difference. The result is not const for that reason.
std::shared_ptr<Media> media(const std::string& id, const std::string& name) {
    auto m = std::make_shared<Media>();
    m->ID = id;
    m->Name = name;
    m->Path = "/v/" + name;
    m->Duration = 30;
    Stream v;
    v.Index = 0;
    v.Codec = "h264";
    v.Profile = "High";
    v.Width = 1920;
    v.Height = 1080;
    v.PixFmt = "yuv420p";
    m->Video = v;
    for (int i = 0; i < 2; i++) {
        Stream a;
        a.Index = i + 1;
        a.Codec = "aac";
        a.SampleRate = 48000;
        a.Channels = 2;
        m->Audio.push_back(a);
    }
    return m;
}

// A clip of the first second of a source. The format checks below compare the sources, so the
// times only need to be valid.
clipJob clip(std::shared_ptr<const Media> m) {
    clipJob c;
    c.m = std::move(m);
    c.in = 0;
    c.out = 1;
    return c;
}
}  // namespace

TEST(ExportRecords, DecodeEmptyValuesAndUnknownKeys) {
    ExportRequest r;
    fromJSON(nlohmann::json::parse(R"({"clips":[{"src":"abc","in":1.5,"out":3}],"mode":"copy","output":"x.mp4","bogus":[1,2]})"), r);
    ASSERT_EQ(r.Clips.size(), 1u);
    EXPECT_EQ(r.Clips[0].Src, "abc");
    EXPECT_EQ(r.Clips[0].In, 1.5);
    EXPECT_EQ(r.Clips[0].Out, 3);
    EXPECT_EQ(r.Mode, ExportMode::Copy);
    // Keys absent from the text leave their fields false, zero or empty, and the unknown "bogus"
    // key is ignored.
    EXPECT_FALSE(r.Join || r.Overwrite || r.NoAudio || r.AllAudio || r.Loop);
    EXPECT_EQ(r.Quality + r.Height + r.ABitrate, 0);
    EXPECT_TRUE(r.VCodec.empty() && r.Speed.empty() && r.FPS.empty() && r.ACodec.empty() && r.Dither.empty() &&
                r.CaptionSize.empty() && r.CaptionStyle.empty() && r.Captions.empty());

    // Decodes into the same record again; only fields named in this second text are checked after
    // it. The frame rate stays text, so the ratio 30000/1001 is kept exactly.
    fromJSON(nlohmann::json::parse(
                 R"({"join":true,"quality":23,"captions":{"abc":"/s/a.srt"},"captionSize":"large","fps":"30000/1001"})"),
             r);
    EXPECT_TRUE(r.Join);
    EXPECT_EQ(r.Quality, 23);
    EXPECT_EQ(r.Captions.at("abc"), "/s/a.srt");
    EXPECT_EQ(r.FPS, "30000/1001");
}

// Values are not converted to fit: 20.5 is not cut to 20, the text "20" is not read as a number, 1
// is not taken for true, and 1e12 does not fit an int. The last text has an array where the whole
// request should be an object.
TEST(ExportRecords, DecodeRejectsWrongTypes) {
    const char* bad[] = {
        R"({"quality":20.5})", R"({"quality":"20"})", R"({"height":1e12})", R"({"join":1})",
        R"({"clips":{}})",     R"({"clips":[5]})",    R"({"captions":[]})", R"({"output":3})",
        R"([1,2])",
    };
    for (auto* b : bad) {
        ExportRequest r;
        // Parsing is inside the checked expression too, but all these texts are valid JSON, so the
        // exception comes from fromJSON().
        EXPECT_THROW(fromJSON(nlohmann::json::parse(b), r), std::exception) << b;
    }
}

TEST(ExportNames, NumberedOutputs) {
    // Numbers count from 1 and have at least two digits. The number goes before the extension, and
    // Windows paths are handled on any system.
    EXPECT_EQ(numberedOutputs("D:\\v\\trip.mp4", 3),
              (std::vector<std::string>{"D:\\v\\trip_01.mp4", "D:\\v\\trip_02.mp4", "D:\\v\\trip_03.mp4"}));
    EXPECT_EQ(numberedOutputs("/v/one.MKV", 1), std::vector<std::string>{"/v/one_01.MKV"});
    // The width follows the number of outputs: 100 need three digits, so the first is 001 and the
    // names sort in order. The dot in the folder "a.b" does not start an extension.
    auto many = numberedOutputs("/v/a.b/trip", 100);
    ASSERT_EQ(many.size(), 100u);
    EXPECT_EQ(many.front(), "/v/a.b/trip_001");
    EXPECT_EQ(many.back(), "/v/a.b/trip_100");
    // Index 119 holds number 120, as the list counts from 0 and the names from 1.
    EXPECT_EQ(numberedOutputs("/v/x.mp4", 120)[119], "/v/x_120.mp4");
}

TEST(ExportNames, ExtensionsAndPartialNames) {
    // The marker goes before the extension, because ffmpeg picks the container by the end of the
    // file name. Only a dot in the last path component counts, for both kinds of slash, and the
    // case of the extension is kept.
    struct Case {
        std::string path, ext, partial;
    } cases[] = {
        {"D:\\v\\trip.mp4", ".mp4", "D:\\v\\trip.trimora-part.mp4"},
        {"/v/clip.final.MKV", ".MKV", "/v/clip.final.trimora-part.MKV"},
        {"/v.d/noext", "", "/v.d/noext.trimora-part"},
        {"C:\\a.b\\noext", "", "C:\\a.b\\noext.trimora-part"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(pathExt(c.path), c.ext) << c.path;
        EXPECT_EQ(partialName(c.path), c.partial) << c.path;
    }
    // stepName() takes a number that counts from 1 and leaves it out when there is only one clip.
    EXPECT_EQ(stepName("Encoding", 1, 1), "Encoding");
    EXPECT_EQ(stepName("Encoding", 2, 5), "Encoding clip 2 of 5");
}

// The clip's name is added after a space, before the extension. Characters that Windows forbids
// and control characters each become "_", so "line\none" gives "line_one". Spaces at the start,
// and spaces and dots at the end, are removed; "  . " has nothing left then, and the path stays as
// it was. Other Unicode text is kept.
TEST(ExportNames, ClipNamesInFileNames) {
    struct Case {
        std::string numbered, name, want;
    } cases[] = {
        {"/v/trip_edit_01.mp4", "name", "/v/trip_edit_01 name.mp4"},
        {"/v/trip_01.mp4", "", "/v/trip_01.mp4"},
        {"/v/trip_01.mp4", "  . ", "/v/trip_01.mp4"},
        {"D:\\v\\trip_02.mkv", "a<b>c:d\"e/f\\g|h?i*j", "D:\\v\\trip_02 a_b_c_d_e_f_g_h_i_j.mkv"},
        {"/v/t_03.mp4", "line\none\ttab\x7f", "/v/t_03 line_one_tab_.mp4"},
        {"/v/t_04.mp4", "  Café ☕ day... ", "/v/t_04 Café ☕ day.mp4"},
        {"/v/noext_05", "x", "/v/noext_05 x"},
    };
    for (auto& c : cases) EXPECT_EQ(withClipName(c.numbered, c.name), c.want) << c.name;
}

TEST(ExportNames, SamePath) {
    struct Case {
        std::string a, b;
        bool folded, exact;  // the same file where names fold case (Windows), and where they do not
    } cases[] = {
        {"/v/Trip.MP4", "/v/trip.mp4", true, false},
        {"/v/./trip.mp4", "/v/trip.mp4", true, true},
        {"/v//x/../trip.mp4", "/v/trip.mp4", true, true},
        {"/v/ÉTÉ.mp4", "/v/été.mp4", true, false},
        {"/v/ſ.mp4", "/v/S.mp4", true, false},  // long s folds to s
        {"/v/\u212A.mp4", "/v/k.mp4", true, false},  // Kelvin sign
        {"/v/ı.mp4", "/v/i.mp4", false, false},  // dotless i is not simple-folded to i
        {"/v/trip.mp4", "/v/trip2.mp4", false, false},
        {"/v/trip.mp4", "/w/trip.mp4", false, false},
    };
    for (auto& c : cases) {
        // The third argument turns case folding on. "." and "..", and doubled slashes, are
        // resolved either way, on the text alone, since none of these paths needs to exist.
        // Folding goes by characters, not bytes: the Kelvin sign takes three bytes in UTF-8 and
        // still equals the one-byte "k".
        EXPECT_EQ(samePath(c.a, c.b, true), c.folded) << c.a << " vs " << c.b;
        EXPECT_EQ(samePath(c.a, c.b, false), c.exact) << c.a << " vs " << c.b;
    }
    // The final form of sigma folds to the same letter as the other two forms.
    EXPECT_TRUE(equalFold("ΣΑΣ", "σας"));
    // A text is not equal to a longer one that starts with it.
    EXPECT_FALSE(equalFold("ab", "abc"));
}

TEST(ExportNames, ClipErr) {
    Error plain("boom");
    Error canceled("context canceled", ErrorKind::Canceled);
    // clipErr() takes an index that counts from 0 and prints it from 1, unlike stepName(), which
    // is given the printed number. With one clip in all, the text stays as it is.
    EXPECT_EQ(clipErr(plain, 1, 3).message(), "clip 2: boom");
    EXPECT_EQ(clipErr(plain, 0, 1).message(), "boom");
    // A cancellation concerns the whole export, so clipErr() adds no clip number to it.
    EXPECT_EQ(clipErr(canceled, 1, 3).message(), "context canceled");
    EXPECT_TRUE(clipErr(canceled, 1, 3).canceled());
    // wrap() does add its prefix, but the error must keep its kind, or callers would take a
    // cancellation for a failure.
    EXPECT_TRUE(wrap("clip 2", canceled).canceled());
}

TEST(ExportValidate, CopyCompatProblem) {
    auto a = media("aaa", "a.mp4");
    auto b = media("bbb", "b.mp4");
    auto rate = media("ddd", "d.mp4");
    // Differs from the others in the first audio stream, which is compared in both modes.
    rate->Audio[0].SampleRate = 44100;
    auto second = media("eee", "e.mp4");
    // Differs only in the second audio stream, which matters only when all audio is kept.
    second->Audio[1].Channels = 6;
    auto bare = media("fff", "f.mkv");
    bare->Video.reset();
    bare->Audio.clear();
    auto noProfile = media("ggg", "g.mp4");
    noProfile->Video->Profile = "";

    // The flag chooses between all audio streams and only the first, as the two lengths here and
    // below show.
    EXPECT_EQ(formatSignature(*a, true), "video h264 High 1920x1080 yuv420p, audio aac 48000Hz 2ch, audio aac 48000Hz 2ch");
    EXPECT_EQ(formatSignature(*bare, false), "no video, no audio");
    // An empty profile leaves two spaces in a row.
    EXPECT_EQ(formatSignature(*noProfile, false), "video h264  1920x1080 yuv420p, audio aac 48000Hz 2ch");

    struct Case {
        const char* name;
        std::vector<std::shared_ptr<Media>> sources;
        bool allAudio;
        bool problem;
    } cases[] = {
        {"same format", {a, b, b}, true, false},
        {"one source twice", {rate, rate}, false, false},
        {"first audio rate differs", {a, rate}, false, true},
        {"second audio differs, first only", {a, second}, false, false},
        {"second audio differs, all audio", {a, second}, true, true},
    };
    for (auto& c : cases) {
        std::vector<clipJob> clips;
        for (auto& m : c.sources) clips.push_back(clip(m));
        // An empty text means that the sources can be joined.
        EXPECT_EQ(!copyCompatProblem(clips, c.allAudio).empty(), c.problem) << c.name;
    }
    // One source stands for each distinct format: b.mp4 matches a.mp4, so it is not listed.
    EXPECT_EQ(copyCompatProblem({clip(a), clip(b), clip(rate)}, false),
              "Lossless join needs all sources to have the same format, but they differ:\n"
              "\u2022 a.mp4: video h264 High 1920x1080 yuv420p, audio aac 48000Hz 2ch\n"
              "\u2022 d.mp4: video h264 High 1920x1080 yuv420p, audio aac 44100Hz 2ch\n"
              "Use Re-encode, or export each clip separately.");
}

// A case with an empty `err` must be accepted, and only then is `wantDither` looked at. The
// extension is passed without its dot. The limits are tested from both sides: height 8640 passes
// and 8641 does not, 50 fps passes and 60 does not.
TEST(ExportValidate, GIF) {
    struct Case {
        const char* name;
        std::string ext;
        int height;
        std::string fps, dither;
        std::string err, wantDither;
    } cases[] = {
        {"not gif", "mp4", 0, "10", "", "animated GIF export needs a .gif output, not \".mp4\"", ""},
        {"no extension", "", 0, "10", "", "animated GIF export needs a .gif output, not \".\"", ""},
        {"negative height", "gif", -2, "10", "", "invalid output height -2", ""},
        {"height too large", "gif", 8641, "10", "", "invalid output height 8641", ""},
        {"60 fps", "gif", 0, "60", "", "invalid GIF frame rate \"60\" (up to 50 fps)", ""},
        {"empty fps", "gif", 0, "", "", "invalid GIF frame rate \"\" (up to 50 fps)", ""},
        {"zero divisor", "gif", 0, "10/0", "", "invalid GIF frame rate \"10/0\" (up to 50 fps)", ""},
        {"50 fps, odd dither", "gif", 8640, "50", "floyd", "", "sierra2_4a"},
        {"ratio, bayer kept", "gif", 0, "25/2", "bayer", "", "bayer"},
        {"none kept", "gif", 0, "1", "none", "", "none"},
    };
    for (auto& c : cases) {
        ExportRequest r;
        r.Height = c.height;
        r.FPS = c.fps;
        r.Dither = c.dither;
        // Besides checking, validateGIF() changes the request: an unknown dither such as "floyd"
        // becomes "sierra2_4a" instead of an error, and audio is switched off. A fresh request for
        // each case keeps these changes apart.
        auto st = validateGIF(r, c.ext);
        if (c.err.empty()) {
            ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
            EXPECT_EQ(r.Dither, c.wantDither) << c.name;
            EXPECT_TRUE(r.NoAudio) << c.name;
        } else {
            ASSERT_FALSE(st.has_value()) << c.name;
            EXPECT_EQ(st.error().message(), c.err) << c.name;
        }
    }
}

TEST(ExportValidate, Encode) {
    Tools tools;
    // The encoders this Tools reports as available. h264_nvenc is left out on purpose for the "not
    // detected" case, while aac is present and must still be refused as a video encoder.
    tools.setDetected({"libx264", "libx265", "libvpx-vp9", "libsvtav1", "aac", "libopus", "flac", "libmp3lame"}, {});
    Tools detecting;  // detection not finished: nothing is available
    // A case with an empty `err` must be accepted, and the `want` fields then hold the values
    // expected in the request afterwards. For the other cases they are not looked at.
    struct Case {
        const char* name;
        const Tools* tools;
        std::string ext, vcodec, acodec, fps;
        int quality = 0, height = 0, abitrate = 0;
        std::string err;
        int wantQuality = 0, wantBitrate = 0;
        bool wantNoAudio = false;
    } cases[] = {
        {"gif is no container", &tools, "gif", "libx264", "aac", "", 20, 0, 128,
         "re-encoding supports .mp4, .mkv, .mov and .webm outputs, not \".gif\""},
        {"m4v is copy only", &tools, "m4v", "libx264", "aac", "", 20, 0, 128,
         "re-encoding supports .mp4, .mkv, .mov and .webm outputs, not \".m4v\""},
        {"unknown video", &tools, "mp4", "mpeg4", "aac", "", 20, 0, 128, "video encoder \"mpeg4\" is not available"},
        {"audio codec as video", &tools, "mp4", "aac", "aac", "", 20, 0, 128, "video encoder \"aac\" is not available"},
        {"not detected", &tools, "mp4", "h264_nvenc", "aac", "", 20, 0, 128, "video encoder \"h264_nvenc\" is not available"},
        {"detection running", &detecting, "mp4", "libx264", "aac", "", 20, 0, 128, "video encoder \"libx264\" is not available"},
        {"webm with h264", &tools, "webm", "libx264", "libopus", "", 20, 0, 128, "WebM cannot contain H.264 (CPU, most compatible) video"},
        {"mov with vp9", &tools, "mov", "libvpx-vp9", "aac", "", 20, 0, 128, "MOV cannot contain VP9 (CPU) video"},
        {"mov with av1", &tools, "mov", "libsvtav1", "aac", "", 20, 0, 128, "MOV cannot contain AV1 (SVT-AV1, CPU) video"},
        {"flac in mp4", &tools, "mp4", "libx264", "flac", "", 20, 0, 128, "MP4 cannot contain FLAC (lossless) audio"},
        {"unknown audio", &tools, "mkv", "libx264", "pcm", "", 20, 0, 128, "audio encoder \"pcm\" is not available"},
        {"video codec as audio", &tools, "mkv", "libx264", "libx265", "", 20, 0, 128, "audio encoder \"libx265\" is not available"},
        {"height 9000", &tools, "mkv", "libx264", "aac", "", 20, 9000, 128, "invalid output height 9000"},
        {"fps 0", &tools, "mkv", "libx264", "aac", "0", 20, 0, 128, "invalid frame rate \"0\""},
        {"fps text", &tools, "mkv", "libx264", "aac", "fast", 20, 0, 128, "invalid frame rate \"fast\""},
        {"flac in mkv, defaults", &tools, "mkv", "libx264", "flac", "30000/1001", 99, 720, 0, "", 20, 192},
        {"none audio with any container", &tools, "webm", "libvpx-vp9", "none", "", -1, 0, 5000, "", 32, 192, true},
        {"empty audio", &tools, "mov", "libx265", "", "", 51, 0, 1024, "", 51, 1024, true},
    };
    for (auto& c : cases) {
        ExportRequest r;
        r.VCodec = c.vcodec;
        r.ACodec = c.acodec;
        r.FPS = c.fps;
        r.Quality = c.quality;
        r.Height = c.height;
        r.ABitrate = c.abitrate;
        // Quality and bitrate out of range are replaced, not refused: 99 becomes 20 for libx264,
        // -1 becomes 32 for libvpx-vp9, and bitrates of 0 and 5000 become 192, while 51 and 1024
        // are kept. A bad height, frame rate, codec or container is an error. An audio codec of
        // "none" or nothing sets NoAudio.
        auto st = validateEncode(*c.tools, r, c.ext);
        if (c.err.empty()) {
            ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
            EXPECT_EQ(r.Quality, c.wantQuality) << c.name;
            EXPECT_EQ(r.ABitrate, c.wantBitrate) << c.name;
            EXPECT_EQ(r.NoAudio, c.wantNoAudio) << c.name;
        } else {
            ASSERT_FALSE(st.has_value()) << c.name;
            EXPECT_EQ(st.error().message(), c.err) << c.name;
        }
    }
}

TEST(ExportValidate, ResolveClips) {
    auto tools = std::make_shared<Tools>();
    MediaStore store(tools);
    Media m;
    m.ID = "abcdefabcdef";
    m.Name = "a.mp4";
    m.Path = "/v/a.mp4";
    m.Duration = 20;
    // Clips find their source by this ID. The path need not exist, as resolving uses only the
    // stored record.
    store.put(m);

    // Times are limited to the source's 20 s: a start of -3 becomes 0 and an end of 99 becomes 20,
    // so the second clip lasts 20 - 18 = 2 s.
    auto ok = resolveClips(store, {{"abcdefabcdef", -3, 5}, {"abcdefabcdef", 18, 99}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)[0].in, 0);
    EXPECT_EQ((*ok)[0].out, 5);
    EXPECT_EQ((*ok)[1].in, 18);
    EXPECT_EQ((*ok)[1].out, 20);
    EXPECT_EQ((*ok)[1].dur(), 2);

    // A clip of 5 ms already counts as empty, and so does one that lies wholly past the end. The
    // message shows the times as requested, 25 and 30, not the limited ones.
    struct Case {
        std::vector<ExportClip> clips;
        std::string err;
    } cases[] = {
        {{}, "there are no clips to export"},
        {{{"abcdefabcdef", 0, 1}, {"nope", 0, 1}}, "clip 2: source video is not loaded"},
        {{{"abcdefabcdef", 12.5, 12.505}}, "clip 1 is empty (in 12.500, out 12.505)"},
        {{{"abcdefabcdef", 25, 30}}, "clip 1 is empty (in 25.000, out 30.000)"},
    };
    for (auto& c : cases) {
        auto r = resolveClips(store, c.clips);
        ASSERT_FALSE(r.has_value()) << c.err;
        // The clip's number is given even when there is only one clip, unlike in clipErr().
        EXPECT_EQ(r.error().message(), c.err);
    }
}
