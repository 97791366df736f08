#include "export/lossless_end.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "export/smart_probe.hpp"
#include "export/track_select.hpp"

namespace {

// The last keyframe shown before `hi`, or nothing.
std::optional<double> lastKeyframeBefore(const std::vector<double>& keyframes, double hi) {
    auto it = std::lower_bound(keyframes.begin(), keyframes.end(), hi);
    if (it == keyframes.begin()) return std::nullopt;
    return *std::prev(it);
}
}  // namespace

std::optional<CopyStop> losslessStop(const clipJob& clip, const ExportRequest& req, const std::vector<double>& keyframes,
                                     const std::map<int, std::vector<SmartPacket>>& packets, bool canHide) {
    const Media& m = *clip.m;
    if (!m.Video) return std::nullopt;
    const double hi = clip.out - seekEarly;
    auto k = lastKeyframeBefore(keyframes, hi);
    auto vit = packets.find(m.Video->Index);
    if (!k || vit == packets.end()) return std::nullopt;
    const auto& v = vit->second;
    auto from = std::find_if(v.begin(), v.end(), [&](const SmartPacket& p) { return p.key && std::fabs(p.pts - *k) < 0.001; });
    if (from == v.end()) return std::nullopt;
    auto end = copyEnd(v, static_cast<size_t>(from - v.begin()), hi);
    if (!end || end->cut >= v.size()) return std::nullopt;

    // With frames hidden, the copy ends after the last packet of a wanted frame: the frames
    // before Out that a later one completes are all shown.
    std::optional<double> visible;
    if (canHide) {
        size_t last = v.size();
        double firstLeftOut = std::numeric_limits<double>::infinity();
        for (size_t i = static_cast<size_t>(from - v.begin()); i < v.size(); i++) {
            if (v[i].pts < hi) last = i;
            else firstLeftOut = std::min(firstLeftOut, v[i].pts);
        }
        if (last != v.size() && last + 1 < v.size() && last + 1 > end->cut && std::isfinite(firstLeftOut)) {
            end->cut = last + 1;
            end->stop = (v[last].dts + v[last + 1].dts) / 2;
            end->end = firstLeftOut;
            visible = firstLeftOut - copyCutPoint(clip, keyframes);
        }
    }
    // Where the copied frames end, so a join can place the next piece after the hidden ones.
    double through = 0;
    if (visible) {
        double gap = std::numeric_limits<double>::infinity();
        for (size_t i = 1; i < v.size(); i++)
            if (v[i].pts != v[i - 1].pts) gap = std::min(gap, std::fabs(v[i].pts - v[i - 1].pts));
        for (size_t i = static_cast<size_t>(from - v.begin()); i < end->cut; i++)
            through = std::max(through, v[i].pts + (v[i].dur > 0 ? v[i].dur : std::isfinite(gap) ? gap : 0));
        through -= copyCutPoint(clip, keyframes);
    }

    // The audio stops a frame before the video's end so it never runs past it: the copy
    // keeps every packet that starts before the stop.
    double frame = 0;
    for (const Stream& s : keptTracks(req, m, "").audio) {
        if (auto a = packets.find(s.Index); a != packets.end())
            for (auto& p : a->second) frame = std::max(frame, p.dur);
    }
    int framesShort = 0;
    if (!visible)
        for (size_t i = static_cast<size_t>(from - v.begin()); i < v.size(); i++)
            if (v[i].pts >= end->end - 0.0001 && v[i].pts < hi) framesShort++;
    return CopyStop{end->stop, end->end - frame + seekEarly, end->end, visible, through, framesShort};
}

Result<std::optional<CopyStop>> readLosslessStop(const Context& ctx, const Tools& tools, const clipJob& clip,
                                                 const ExportRequest& req, const std::vector<double>& keyframes,
                                                 bool canHide) {
    auto k = lastKeyframeBefore(keyframes, clip.out - seekEarly);
    if (!clip.m->Video || !k) return std::optional<CopyStop>{};
    auto packets = probePackets(ctx, tools, *clip.m, *k - 0.001, clip.out + packetReadAhead);
    if (!packets) return fail(packets.error());
    return losslessStop(clip, req, keyframes, *packets, canHide);
}
