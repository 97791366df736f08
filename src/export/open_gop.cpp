#include "export/open_gop.hpp"

#include <fmt/format.h>

#include "export/lossless.hpp"
#include "export/smart_plan.hpp"
#include "export/smart_probe.hpp"

std::vector<std::string> openGopCopyNotices(const Context& ctx, MediaStore& store, const std::vector<clipJob>& clips) {
    std::vector<std::string> notes;
    for (size_t i = 0; i < clips.size(); i++) {
        const Media& m = *clips[i].m;
        // HEVC's open GOPs start on CRA pictures, which a copy may begin on once their leading
        // pictures are dropped.
        if (!m.Video || m.Video->Codec != "h264") continue;
        auto kf = store.keyframes(ctx, m);
        if (!kf || !*kf) continue;
        const double cut = copyCutPoint(clips[i], **kf);
        if (cut <= 0.001) continue;  // the stream's first picture starts every decode
        auto fresh = probeFreshStart(ctx, *store.tools, m, "h264", cut - seekEarly);
        if (!fresh || *fresh) continue;
        notes.push_back(fmt::format(
            "clip {} starts on the keyframe at {:.3f} s of {}, an open GOP's recovery point rather than a fresh "
            "start: its frames are right, but players may report broken references or show damage for a moment "
            "there; Smart or Re-encode starts it cleanly",
            i + 1, cut, m.Name));
    }
    return notes;
}
