/*
 * Predicts, clip by clip, whether a lossless copy will stop short of Out, and words a warning for
 * each one that does. Keyframes and packets come from the MediaStore, and readLosslessStop works
 * out the stopping point from them. A cancelled context fails the whole call, whereas a clip whose
 * keyframes or stop cannot be read is passed over without a warning.
 */
#include "export/copy_ends.hpp"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "export/lossless_end.hpp"
#include "export/names.hpp"
#include "export/smart_plan.hpp"
#include "fs/paths.hpp"

namespace {

// "0:02.92", "1:02:03.50": the dialog's way of showing a time.
std::string copyEndClock(double t) {
    // Rounding to hundredths happens before the split, so a carry reaches the minutes: 59.999
    // becomes 6000 and shows as 1:00.00, not 0:60.00.
    const auto cs = static_cast<long long>(std::llround(std::max(0.0, t) * 100));
    const long long h = cs / 360000, m = cs / 6000 % 60, s = cs / 100 % 60, frac = cs % 100;
    if (h > 0) return fmt::format("{}:{:02}:{:02}.{:02}", h, m, s, frac);
    return fmt::format("{}:{:02}.{:02}", m, s, frac);
}

}  // namespace

Result<CopyEnds> losslessEnds(const Context& ctx, MediaStore& store, const ExportRequest& req, const PreparedExport& p) {
    CopyEnds r;
    if (req.Mode != ExportMode::Copy) return r;
    for (size_t i = 0; i < p.clips.size(); i++) {
        const clipJob& c = p.clips[i];
        // Added before any continue below, so that ends keeps one entry per clip and the indexes
        // match p.clips.
        r.ends.emplace_back();
        if (!c.m->Video) continue;
        // A joined export has a single output, so all its clips take the extension of the first
        // entry.
        const std::string ext = pathExt(p.outputs.at(req.Join ? 0 : i));
        auto kf = store.keyframes(ctx, *c.m);
        // Cancellation is tested ahead of the result, or a cancelled read would pass for a clip
        // without keyframes.
        if (ctx.done()) return fail(ctx.err());
        if (!kf || !*kf) continue;  // the export cuts at Out then too
        // Where the video ends needs no audio: the scan's packets serve when it kept them.
        auto scanned = store.videoPackets(ctx, *c.m);
        // A failed scan is no error here: readLosslessStop is then handed a null pointer in place
        // of the packets.
        if (ctx.done()) return fail(ctx.err());
        auto stop = readLosslessStop(ctx, *store.tools, c, req, **kf, editListOutput(ext),
                                     scanned && *scanned ? scanned->get() : nullptr);
        if (ctx.done()) return fail(ctx.err());
        if (!stop || !*stop || (*stop)->visible || (*stop)->framesShort == 0) continue;
        const CopyStop& s = **stop;
        r.ends.back() = s.end;
        std::string kind = ext.size() > 1 ? ext.substr(1) : std::string("file");
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        for (auto& ch : kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        r.warnings.push_back(fmt::format(
            "clip {}: a lossless {} cannot end exactly at Out here (B-frames before it need a later frame); it ends at "
            "{}, {} frame{} early. MP4/MOV or Smart cut end exactly.",
            i + 1, kind, copyEndClock(s.end), s.framesShort, s.framesShort == 1 ? "" : "s"));
    }
    return r;
}
