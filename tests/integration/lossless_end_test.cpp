// Where a lossless copy ends, found from the packets the keyframe scan kept (with the audio's
// packet length its codec fixes) and from ffprobe's read of the packets around Out: on every
// corpus source, with Out at each kind of place in a GOP, both give the same stop.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "export/lossless.hpp"
#include "export/lossless_end.hpp"
#include "media/probe.hpp"
#include "media/store.hpp"
#include "support/clips.hpp"
#include "support/corpus.hpp"

namespace {

std::string stopText(const std::optional<CopyStop>& s) {
    if (!s) return "none";
    return fmt::format("video {:.6f} audio {:.6f} end {:.6f} visible {} through {:.6f} short {}", s->video, s->audio, s->end,
                       s->visible ? fmt::format("{:.6f}", *s->visible) : "none", s->through, s->framesShort);
}

TEST(LosslessEnd, ScannedPacketsGiveTheStopAReadGives) {
    auto tools = std::make_shared<Tools>();
    tools->FFmpeg = "ffmpeg";
    tools->FFprobe = "ffprobe";
    MediaStore store(tools);
    const Context ctx = Context::background();
    for (const auto& s : testing_support::corpus()) {
        SCOPED_TRACE(s.name);
        auto probed = Probe(*tools, ctx, s.path);
        ASSERT_TRUE(probed) << probed.error().message();
        auto m = store.put(std::move(*probed));
        if (!m->Video) continue;
        auto kf = store.keyframes(ctx, *m);
        auto frames = store.frames(ctx, *m);
        auto scanned = store.videoPackets(ctx, *m);
        ASSERT_TRUE(kf && *kf && frames && *frames && scanned);
        ASSERT_TRUE(*scanned) << "the scan kept no packets";
        const FrameIndex& f = **frames;
        const bool canHide = editListOutput("." + s.ext);
        // Out two frames past the second keyframe (B-frames before it need a later frame), and
        // on the frame before the next keyframe.
        const long long k = f.indexAt((**kf).size() > 1 ? (**kf)[1] : 0);
        for (long long n : {k + 2, k + s.gop - 1}) {
            if (n >= f.count()) continue;
            const auto c = testing_support::clip(m, f.timeOf(1), f.timeOf(n));
            auto fromScan = readLosslessStop(ctx, *tools, c, ExportRequest{}, **kf, canHide, scanned->get());
            auto fromRead = readLosslessStop(ctx, *tools, c, ExportRequest{}, **kf, canHide);
            ASSERT_TRUE(fromScan && fromRead);
            const auto &a = *fromScan, &b = *fromRead;
            // Times as ffprobe prints them (whole microseconds) against the scan's own ticks. The
            // audio's stop is a packet length before the video's end: the codec's own length
            // against the packets' as read, which Matroska rounds to whole milliseconds.
            auto near = [](double x, double y) { return std::fabs(x - y) < 2e-6; };
            auto nearMs = [](double x, double y) { return std::fabs(x - y) <= 0.001; };
            const bool same = a.has_value() == b.has_value() &&
                              (!a || (near(a->video, b->video) && nearMs(a->audio, b->audio) && near(a->end, b->end) &&
                                      a->visible.has_value() == b->visible.has_value() &&
                                      (!a->visible || near(*a->visible, *b->visible)) && near(a->through, b->through) &&
                                      a->framesShort == b->framesShort));
            EXPECT_TRUE(same) << "Out on frame " << n << "\n  scan: " << stopText(a) << "\n  read: " << stopText(b);
        }
    }
}

}  // namespace
