// Where a smart cut copies and where it re-encodes, worked out on made-up packet lists.
#include <cmath>

#include <gtest/gtest.h>

#include "export/smart_plan.hpp"

namespace {

constexpr double fd = 0.04;

// Frames [0, n) at 25 fps in decode order: a keyframe every `gop` frames, then groups of up to
// four with the P-frame first (P4 B2 B1 B3), decode times two frames ahead. `leading` puts one
// B-frame shown before each keyframe after it (an open GOP).
std::vector<SmartPacket> stream(int n, int gop, bool leading = false) {
    std::vector<SmartPacket> v;
    auto add = [&](int f, bool key) { v.push_back({f * fd, 0, fd, key}); };
    for (int k = 0; k < n; k += gop) {
        add(k, true);
        int end = std::min(n, k + gop);
        if (leading && k > 0) add(k - 1, false);  // shown before the keyframe it follows
        for (int g = k + 1; g < end; g += 4) {
            int last = std::min(end - (leading && end < n ? 2 : 1), g + 3);
            if (last < g) break;
            add(last, false);
            int mid = (g + last) / 2;
            if (mid != last) add(mid, false);
            for (int f = g; f < last; f++)
                if (f != mid) add(f, false);
        }
    }
    for (size_t i = 0; i < v.size(); i++) v[i].dts = (static_cast<double>(i) - 2) * fd;
    return v;
}

struct Want {
    PieceKind kind;
    int start, end;  // frames
};

TEST(SmartPlan, PiecesAroundTheCuts) {
    struct Case {
        const char* name;
        int in, out;  // frames
        bool leading;
        std::vector<Want> pieces;
    };
    const std::vector<Case> cases = {
        {"head, copy, tail cut before a P-frame shown later", 3, 20, false,
         {{PieceKind::Encode, 3, 8}, {PieceKind::Copy, 8, 17}, {PieceKind::Encode, 17, 20}}},
        {"tail copied to Out", 3, 21, false, {{PieceKind::Encode, 3, 8}, {PieceKind::Copy, 8, 21}}},
        {"starts on a keyframe", 8, 21, false, {{PieceKind::Copy, 8, 21}}},
        {"no keyframe inside", 9, 15, false, {{PieceKind::Encode, 9, 15}}},
        {"open GOP", 3, 21, true, {{PieceKind::Encode, 3, 21}}},
        {"to the end of the source", 3, 32, false, {{PieceKind::Encode, 3, 8}, {PieceKind::Copy, 8, 32}}},
        // Out one or two frames past a keyframe: the frames a copy would keep are decoded
        // before the keyframe is shown, so no copy can end there; the clip is re-encoded.
        {"Out one frame past a keyframe", 3, 9, false, {{PieceKind::Encode, 3, 9}}},
        {"Out two frames past a keyframe", 1, 10, false, {{PieceKind::Encode, 1, 10}}},
        {"from a keyframe to one frame past it", 8, 9, false, {{PieceKind::Encode, 8, 9}}},
    };
    auto v32 = stream(32, 8), open = stream(32, 8, true);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = planClip(c.leading ? open : v32, c.in * fd, c.out * fd);
        ASSERT_EQ(plan.pieces.size(), c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); i++) {
            EXPECT_EQ(plan.pieces[i].kind, c.pieces[i].kind) << i;
            EXPECT_NEAR(plan.pieces[i].start, c.pieces[i].start * fd, 1e-9) << i;
            EXPECT_NEAR(plan.pieces[i].end, c.pieces[i].end * fd, 1e-9) << i;
        }
        EXPECT_NEAR(plan.first, c.in * fd, 1e-9);
        EXPECT_NEAR(plan.end, c.out * fd, 1e-9);
    }
}

TEST(SmartPlan, CopyStopsBetweenDecodeTimes) {
    auto v = stream(32, 8);
    auto plan = planClip(v, 3 * fd, 20 * fd);
    ASSERT_EQ(plan.pieces.size(), 3u);
    const SmartPiece& copy = plan.pieces[1];
    EXPECT_NEAR(copy.seek, 8 * fd - 0.0005, 1e-9);
    EXPECT_NEAR(copy.delay, 2 * fd, 1e-9);
    // Keyframe 16 is packet 16 (decoded at 14 frames), P20 the next (15): the stop lies between.
    EXPECT_NEAR(copy.seek + copy.limit, 14.5 * fd, 1e-9);
    EXPECT_NEAR(plan.encoded(), 8 * fd, 1e-9);
}

TEST(SmartPlan, EncodeOfALeadingPictureStartsOnTheGopBefore) {
    // Frame 15 is shown before keyframe 16 but decoded after it: a seek to 15 lands on 16 (by
    // its decode time in MP4), whose leading picture then lacks its references.
    auto open = stream(32, 8, true);
    struct Case {
        const char* name;
        int in;
        bool leading;
    };
    for (auto& c : std::vector<Case>{{"on a leading picture", 15, true}, {"inside the GOP", 11, false}}) {
        SCOPED_TRACE(c.name);
        auto plan = planClip(open, c.in * fd, 20 * fd);
        ASSERT_FALSE(plan.pieces.empty());
        const SmartPiece& head = plan.pieces.front();
        ASSERT_EQ(head.kind, PieceKind::Encode);
        // What is kept does not move: frames from In on, for as long as before.
        EXPECT_NEAR(head.seek + head.lead, c.in * fd - 0.0005, 1e-9);
        EXPECT_NEAR(head.seek + head.lead + head.limit, 20 * fd - 0.0005, 1e-9);
        if (c.leading) {
            double keyDts = 0;
            for (auto& p : open)
                if (p.key && std::fabs(p.pts - 16 * fd) < 1e-9) keyDts = p.dts;
            EXPECT_LT(head.seek, keyDts);
            EXPECT_LT(head.seek, 15 * fd);
        } else {
            EXPECT_EQ(head.lead, 0);
        }
    }
}

TEST(SmartPlan, AudioKeepsPaceWithTheVideo) {
    std::vector<SmartPacket> audio;
    const double af = 1024.0 / 48000;
    for (int i = 0; i < 200; i++) audio.push_back({i * af, i * af, af, true});
    // The clip shows the source from 1.0 s to 3.0 s at the start of the output.
    auto cut = planAudio(audio, 1.0, 3.0, 0, 0);
    ASSERT_TRUE(cut);
    EXPECT_NEAR(cut->seek, 47 * af - af / 2, 1e-9);  // packet 47 starts nearest 1.0 s
    EXPECT_EQ(cut->frames, 94);                      // 2.0 s / 21.3 ms, rounded
    EXPECT_EQ(cut->gap, 0);
    auto next = planAudio(audio, 3.0, 4.0, 2.0, cut->length());
    ASSERT_TRUE(next);
    EXPECT_LE(std::abs(cut->length() + next->length() - 3.0), af / 2);

    // A millisecond clock (MKV): times rounded, every duration 21 ms. The count still follows
    // the true 21.333 ms frames: 4.8 s is 225 of them, not 229.
    std::vector<SmartPacket> ms;
    for (int i = 0; i < 400; i++) {
        double t = std::round(i * af * 1000) / 1000;
        ms.push_back({t, t, 0.021, true});
    }
    auto rounded = planAudio(ms, 1.0, 5.8, 0, 0);
    ASSERT_TRUE(rounded);
    EXPECT_EQ(rounded->frames, 225);
    EXPECT_NEAR(rounded->length(), 4.8, af / 2);
}

TEST(SmartPlan, AudioThatStartsLateOrHasEnded) {
    // Audio from 1.28 s to 4.27 s (140 frames).
    std::vector<SmartPacket> audio;
    const double af = 1024.0 / 48000;
    for (int i = 0; i < 140; i++) audio.push_back({1.28 + i * af, 1.28 + i * af, af, true});
    struct Case {
        const char* name;
        double first, end, videoStart, audioSoFar;
        bool some;
        double gap;       // silence before the piece
        double pieceEnd;  // where the piece ends in the output
    };
    const std::vector<Case> cases = {
        // The clip starts before the audio: silence until 1.28 s, then the audio in its place.
        {"starts before the audio", 0, 2, 0, 0, true, 1.28, 2},
        // The same in a join's second clip, after 3 s of video with 2 s of audio.
        {"later clip, audio starts late", 1, 3, 3, 2, true, 1 + 0.28, 5},
        {"all inside", 2, 3, 0, 0, true, 0, 1},
        {"after the audio ended", 5, 6, 0, 0, false, 0, 0},
        {"before the audio starts", 0, 1.2, 0, 0, false, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cut = planAudio(audio, c.first, c.end, c.videoStart, c.audioSoFar);
        ASSERT_EQ(cut.has_value(), c.some);
        if (!cut) continue;
        EXPECT_NEAR(cut->gap, c.gap, af / 2);
        EXPECT_NEAR(c.audioSoFar + cut->gap + cut->length(), c.pieceEnd, af / 2);
        // The piece starts on the packet shown nearest its place, none before it.
        EXPECT_LE(std::abs(cut->seek + af / 2 - std::max(c.first, 1.28)), af / 2);
    }
}

}  // namespace
