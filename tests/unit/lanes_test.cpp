// Peaks from samples, the choice of filmstrip tiles and the reading of their times.
#include <gtest/gtest.h>

#include <filesystem>

#include "media/filmstrip.hpp"
#include "media/probe.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "media/lanes.hpp"
#include "media/waveform.hpp"

namespace {

// Builds 16-bit samples with the low byte first: -16384 is 0xC000 and becomes 00 C0. The masks
// keep a negative int's sign bits out of each byte.
std::string le16(std::initializer_list<int> samples) {
    std::string b;
    for (int s : samples) {
        b += static_cast<char>(s & 0xFF);
        b += static_cast<char>((s >> 8) & 0xFF);
    }
    return b;
}

// The cast matters where plain char is unsigned: the byte 0x81 must read as -127, not 129. The
// values alternate between a window's minimum and maximum.
std::vector<int> pairs(const std::string& b) {
    std::vector<int> v;
    for (char c : b) v.push_back(static_cast<signed char>(c));
    return v;
}

// At 200 samples a second a window holds 2, so 9 samples give five windows, the last holding just
// the 7. Full scale maps to 127: 200 gives about 0.78 and rounds to 1, while 100 gives 0.39 and
// rounds to 0. An odd cut splits a sample, so its first byte has to wait for the next feed.
TEST(PeakMeter, WindowsScaledAndSplitAnywhere) {
    const std::string bytes = le16({-32768, 32767, 0, 0, 16384, -16384, 100, 200, 7});
    // Every way of cutting the byte stream in two gives the same peaks, odd cuts included.
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
        PeakMeter m(200);
        m.feed(bytes.substr(0, cut));
        m.feed(bytes.substr(cut));
        EXPECT_EQ(pairs(m.finish()), (std::vector<int>{-127, 127, 0, 0, -64, 64, 0, 1, 0, 0})) << cut;
        EXPECT_EQ(m.samples(), 9);
    }
    // No samples means no windows at all, not one silent window.
    EXPECT_TRUE(PeakMeter(8000).finish().empty());
}

TEST(PeakMeter, WindowsKeepTheirPlaceAtOddRates) {
    // 220.5 samples per window: 221, 220, 221, ... each window starting at its own time.
    PeakMeter m(22050);
    std::string second;
    // Samples 220, 221 and 441 are the last of the first window, the first of the second and the
    // first of the third. Windows of a fixed 220 would put 220 and 221 together and leave the
    // first window silent. 1000 scales to 4.
    for (int i = 0; i < 22050; i++) second += le16({i == 220 || i == 221 || i == 441 ? 1000 : 0});
    m.feed(second);
    auto p = pairs(m.finish());
    ASSERT_EQ(p.size(), 200u);
    EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 6), (std::vector<int>{0, 4, 0, 4, 0, 4}));
    EXPECT_EQ(p[6], 0);
    EXPECT_EQ(p[7], 0);
}

TEST(FilmstripTiles, AboutOnePercentButEveryKeyframeWhenSparse) {
    struct Case {
        std::vector<double> keyframes;
        double duration;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2}, 3, {0, 1, 2}},                     // GOPs far longer than 1 %
        {{0, 0.1, 0.2, 0.3, 0.4}, 20, {0, 0.2, 0.4}},  // thinned to one per 0.2 s
        {{0, 0.2, 0.4}, 20, {0, 0.2, 0.4}},            // a GOP of exactly 1 % keeps all
        {{}, 10, {}},
        {{0.5}, 0, {0.5}},
    };
    for (auto& c : cases) EXPECT_EQ(pickTiles(c.keyframes, c.duration), c.want) << c.duration;

    std::vector<double> dense;
    // One percent of 7200 s is 72 s, so picks fall at 0, 72, ... 7128: 100 tiles from 72,000
    // keyframes.
    for (int i = 0; i < 72000; i++) dense.push_back(i * 0.1);
    EXPECT_EQ(pickTiles(dense, 7200).size(), 100u);
}

TEST(FilmstripTiles, SelectWindowsHoldOnlyThePicks) {
    // The last argument is the source's start, added to each pick: 2 becomes 3.4, with 0.001
    // either side. The pick at 0 has no lower bound.
    EXPECT_EQ(tileSelect({0, 2}, {0, 1, 2}, 1.4), "lte(t,1.401000)+between(t,3.399000,3.401000)");
    // Keyframes closer than the window shrink it to half the nearer distance.
    EXPECT_EQ(tileSelect({1}, {0.999, 1, 1.0004}, 0), "between(t,0.999800,1.000200)");
}

TEST(FilmstripTiles, WidthFollowsTheDisplayShape) {
    struct Case {
        int w, h, dw, dh, height, want;
    };
    // The stored 720x576 would give 60; its display shape of 768x576 gives 64. Widths are even, so
    // 85.33 becomes 86, and a very narrow picture still gets 2. Unknown sizes get a fixed shape
    // instead of a division by zero.
    for (auto& c : std::vector<Case>{{320, 240, 320, 240, 48, 64},
                                     {720, 576, 768, 576, 48, 64},
                                     {320, 240, 240, 320, 64, 48},
                                     {1920, 1080, 1920, 1080, 48, 86},
                                     {0, 0, 0, 0, 48, 84},
                                     {16, 4000, 16, 4000, 48, 2}}) {
        Stream s;
        s.Width = c.w;
        s.Height = c.h;
        s.DisplayWidth = c.dw;
        s.DisplayHeight = c.dh;
        EXPECT_EQ(tileWidth(s, c.height), c.want) << c.dw << "x" << c.dh;
    }
}

TEST(FilmstripTiles, TimesFromFrameChecksums) {
    // The #tb line gives the tick, so it has to come before the frames: 126000 / 90000 is 1.4,
    // less the start of 1.4 is 0. Lines that do not parse are passed over.
    TileTimes t(1.4);
    for (const char* line : {"#software: Lavf59.27.100", "#tb 0: 1/90000", "#media_type 0: video",
                             "0,     126000,     126000,     3600,     4608, 0x56edcb87",
                             "0,     216000,     216000,     3600,     4608, 0x6c62d380", "garbage", "0, x, y"})
        t.feed(line);
    EXPECT_EQ(t.times(), (std::vector<double>{0, 1}));
}

TEST(LaneHeight, ClampedAndEven) {
    for (auto [h, want] : std::vector<std::pair<std::string, int>>{
             {"", 48}, {"0", 48}, {"1", 48}, {"2", 2}, {"91", 90}, {"1080", 1080}, {"1081", 48}, {"x", 48}})
        EXPECT_EQ(laneHeight(h, 48), want) << h;
}

TEST(FilmstripTiles, SeekOnlyWhenKeyframesAreManyAndLarge) {
    struct Case {
        size_t keyframes, tiles;
        long long pixels;
        bool want;
    };
    // Both the keyframes per tile and the picture size count: 72 per tile at full HD is still
    // decoded straight through, 1800 per tile is not.
    for (auto& c : std::vector<Case>{
             {720, 90, 1920 * 1080, false},      // two hours, a keyframe every 10 s
             {7200, 100, 1920 * 1080, false},    // a keyframe every second
             {180000, 100, 1920 * 1080, true},   // intra-only, two hours
             {4100, 100, 160 * 90, false},       // intra-only but tiny frames decode fast
             {30000, 100, 3840 * 2160, true},    // 4K, a keyframe every 8 frames
             {3, 3, 1920 * 1080, false},
         })
        EXPECT_EQ(seekIsQuicker(c.keyframes, c.tiles, c.pixels), c.want) << c.keyframes << " " << c.pixels;
}

TEST(FilmstripTiles, SeekingDrawsTheTilesInTheirGrid) {
    Tools tools;
    tools.FFmpeg = "ffmpeg";
    tools.FFprobe = "ffprobe";
    auto m = Probe(tools, Context::background(), testing_support::fixtures().basic);
    ASSERT_TRUE(m.has_value());
    FilmstripPlan plan;
    plan.seekTimes = {0, 1, 2};
    plan.tiles = 3;
    plan.width = 64;
    plan.height = 48;
    // Three tiles in a 2 by 2 grid leave one cell empty, yet the sprite keeps its full size: 2 x
    // 64 by 2 x 48, the 128x96 probed below.
    plan.columns = 2;
    plan.rows = 2;
    testing_support::TempDir d;
    const std::string sprite = d.file("x-h48.part.jpg");
    std::vector<double> reported;
    auto st = drawTilesBySeeking(tools, *m, plan, sprite, Context::background(),
                                 [&](double f) { reported.push_back(f); });
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Each tile advances the progress by 1 / (3 + 1), so the last quarter is not reported here.
    EXPECT_EQ(reported, (std::vector<double>{0.25, 0.5, 0.75}));
    auto size = Probe(tools, Context::background(), sprite);
    ASSERT_TRUE(size && size->Video);
    EXPECT_EQ(size->Video->Width, 128);
    EXPECT_EQ(size->Video->Height, 96);
    EXPECT_FALSE(std::filesystem::exists(d.file("x-h48.part.tiles"))) << "the single tiles are removed";

    // Cancelled before the call, so the error must say so and not pass for an ffmpeg failure, and
    // no sprite may appear.
    auto cancelled = Context::withCancel(Context::background());
    cancelled.cancel();
    auto none = drawTilesBySeeking(tools, *m, plan, d.file("y.jpg"), cancelled, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().canceled());
    EXPECT_FALSE(std::filesystem::exists(d.file("y.jpg")));
}

}  // namespace
