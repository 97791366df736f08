/*
 * Probes the keyframe that a Copy export's H.264 clips would start on, and reports those from
 * which decoding does not start fresh. The cut point comes from the source's keyframe list. A bad
 * start becomes a notice, except on a later clip of a join, where it becomes a refusal and ends
 * the search.
 */
#include "export/open_gop.hpp"

#include <fmt/format.h>

#include "export/lossless.hpp"
#include "export/smart_plan.hpp"
#include "export/smart_probe.hpp"

OpenGopCopyVerdict checkOpenGopCopies(const Context& ctx, MediaStore& store, const ExportRequest& req,
                                      const std::vector<clipJob>& clips, bool refusalOnly) {
    OpenGopCopyVerdict v;
    if (req.Mode != ExportMode::Copy) return v;
    for (size_t i = 0; i < clips.size(); i++) {
        // A first or unjoined clip can yield no more than a notice, so its probe is saved.
        if (refusalOnly && !(req.Join && i > 0)) continue;
        const Media& m = *clips[i].m;
        // HEVC's open GOPs start on CRA pictures, which a copy may begin on once their leading
        // pictures are dropped.
        if (!m.Video || m.Video->Codec != "h264") continue;
        auto kf = store.keyframes(ctx, m);
        if (!kf || !*kf) continue;
        const double cut = copyCutPoint(clips[i], **kf);
        if (cut <= 0.001) continue;  // the stream's first picture starts every decode
        auto fresh = probeFreshStart(ctx, *store.tools, m, "h264", cut - seekEarly);
        // A probe that failed is passed over like a fresh start: a report needs a definite false.
        if (!fresh || *fresh) continue;
        if (req.Join && i > 0) {
            v.refusal = fmt::format(
                "lossless join cannot start clip {} on the keyframe at {:.3f} s of {}: it is an open GOP's recovery "
                "point, not a fresh start, and players would mix its frames with the clip before; choose Smart or "
                "Re-encode, or export the clips separately",
                i + 1, cut, m.Name);
            // A notice about the join's first clip may travel with the refusal.
            return v;
        }
        v.notices.push_back(fmt::format(
            "clip {} starts on the keyframe at {:.3f} s of {}, an open GOP's recovery point rather than a fresh "
            "start: its frames are right, but players may report broken references there; Smart or Re-encode "
            "starts it cleanly",
            i + 1, cut, m.Name));
    }
    return v;
}
