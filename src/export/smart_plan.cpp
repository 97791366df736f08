#include "export/smart_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// The shortest "-t" a copy is given: ffmpeg's times are microseconds, and 0 means none.
constexpr double minCopyLimit = 0.001;

// Time of the first frame shown at or after `t`; the end of the last frame when none is.
double frameAtOrAfter(const std::vector<SmartPacket>& v, double t) {
    double best = inf, lastEnd = 0;
    for (auto& p : v) {
        if (p.pts >= t) best = std::min(best, p.pts);
        lastEnd = std::max(lastEnd, p.pts + p.dur);
    }
    return best == inf ? std::max(lastEnd, t) : best;
}

// Whether a keyframe's leading pictures (decoded after it, shown before it) exist.
bool hasLeading(const std::vector<SmartPacket>& v, size_t k) {
    for (size_t j = k + 1; j < v.size() && !v[j].key; j++)
        if (v[j].pts < v[k].pts) return true;
    return false;
}

// A seek lands on a keyframe at or before its time (MP4 by decode time, MKV by presentation
// time). When the frame at `start` is decoded after a keyframe shown later (one of its leading
// pictures), the decoder must start on the keyframe before that one: a seek before both the
// keyframe's decode time and `start` gets there. Empty when a seek to `start` does.
std::optional<double> seekBeforeLeading(const std::vector<SmartPacket>& v, double start) {
    size_t key = v.size();
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i].key) key = i;
        if (std::fabs(v[i].pts - start) < 1e-6)
            return key < v.size() && v[key].pts > start ? std::optional(std::min(v[key].dts, start) - seekEarly)
                                                        : std::nullopt;
    }
    return std::nullopt;
}

SmartPiece encodePiece(const std::vector<SmartPacket>& v, double start, double end, double from, double to) {
    SmartPiece p;
    p.kind = PieceKind::Encode;
    p.start = start;
    p.end = end;
    p.seek = std::max(0.0, from);
    p.limit = to - p.seek;
    if (auto earlier = seekBeforeLeading(v, start); earlier && *earlier < p.seek) {
        const double seek = std::max(0.0, *earlier);
        p.lead = p.seek - seek;
        p.seek = seek;
    }
    return p;
}

}  // namespace

double ClipPlan::encoded() const {
    double s = 0;
    for (auto& p : pieces)
        if (p.kind == PieceKind::Encode) s += p.end - p.start;
    return s;
}

std::optional<CopyEnd> copyEnd(const std::vector<SmartPacket>& v, size_t from, double hi) {
    if (from >= v.size()) return std::nullopt;
    std::vector<double> restMin(v.size() + 1, inf);
    for (size_t i = v.size(); i-- > from;) restMin[i] = std::min(restMin[i + 1], v[i].pts);
    double prefixMax = -inf;
    std::optional<CopyEnd> best;
    for (size_t i = from; i <= v.size(); i++) {
        if (prefixMax >= hi) break;
        // Packets decoded before `from` show frames before it (a closed GOP), so the first
        // candidate is `from` itself unless its leading pictures follow it.
        if (prefixMax < restMin[i] && (i > from || !hasLeading(v, from))) {
            CopyEnd e;
            e.cut = i;
            if (i < v.size()) {
                e.end = restMin[i];
                // Midway, so rounding of either decode time cannot move the stop.
                e.stop = i > 0 ? (v[i - 1].dts + v[i].dts) / 2 : v[i].dts;
            } else {
                for (auto& p : v) e.end = std::max(e.end, p.pts + p.dur);
            }
            best = e;
        }
        if (i < v.size()) prefixMax = std::max(prefixMax, v[i].pts);
    }
    return best;
}

ClipPlan planWholeClip(const std::vector<SmartPacket>& v, double in, double out) {
    const double lo = in - seekEarly, hi = out - seekEarly;
    ClipPlan plan;
    plan.first = frameAtOrAfter(v, lo);
    plan.end = frameAtOrAfter(v, hi);
    plan.pieces = {encodePiece(v, plan.first, plan.end, lo, hi)};
    return plan;
}

ClipPlan planClip(const std::vector<SmartPacket>& v, double in, double out) {
    const double lo = in - seekEarly, hi = out - seekEarly;
    ClipPlan plan;
    plan.first = frameAtOrAfter(v, lo);
    plan.end = frameAtOrAfter(v, hi);
    auto wholeClip = [&] { return planWholeClip(v, in, out); };

    // The copy starts at the first keyframe inside the clip.
    size_t a = v.size();
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].key && v[i].pts >= lo && v[i].pts < hi) {
            a = i;
            break;
        }
    if (a == v.size() || hasLeading(v, a)) return wholeClip();
    const double A = v[a].pts;

    // Searching from the last keyframe ahead of Out keeps the test local.
    size_t s = a;
    for (size_t i = a; i < v.size(); i++)
        if (v[i].key && v[i].pts < hi) s = i;
    auto stop = copyEnd(v, s, hi);
    if (!stop || stop->cut <= a) return wholeClip();
    const size_t cut = stop->cut;

    const double E = std::min(stop->end, plan.end);
    SmartPiece copy;
    copy.kind = PieceKind::Copy;
    copy.start = A;
    copy.end = E;
    copy.seek = A - seekEarly;
    copy.delay = std::max(0.0, A - v[a].dts);
    if (cut < v.size()) {
        copy.limit = stop->stop - copy.seek;
        // A copy ends at a decode time measured from its seek point. When the stop lies before
        // it (Out a few frames past the keyframe, the frames decoded ahead of their showing),
        // no limit can express it, and "-t" would copy to the end of the source: the few frames
        // it would have copied are re-encoded with the edges instead.
        if (copy.limit < minCopyLimit) return wholeClip();
    }
    if (plan.first < A) plan.pieces.push_back(encodePiece(v, plan.first, A, lo, A - seekEarly));
    plan.pieces.push_back(copy);
    if (E < plan.end) plan.pieces.push_back(encodePiece(v, E, plan.end, E - seekEarly, hi));
    return plan;
}

std::optional<AudioCut> planAudio(const std::vector<SmartPacket>& audio, double firstVideo, double endVideo,
                                  double videoStart, double audioSoFar) {
    // The first packet that starts nearer the first frame than the one before it does; none
    // when the audio ends before the clip or starts only after it.
    const SmartPacket* best = nullptr;
    for (auto& p : audio)
        if (p.dur > 0 && p.pts >= firstVideo - p.dur / 2 && (!best || p.pts < best->pts)) best = &p;
    if (!best || best->pts >= endVideo - best->dur / 2) return std::nullopt;
    AudioCut c;
    // Containers with a millisecond clock (MKV) round each frame's duration (21 ms for AAC's
    // 21.333): the spacing over the run of frames around the start is the true one.
    c.frameDur = best->dur;
    size_t at = static_cast<size_t>(best - audio.data()), lo = at, hi = at;
    auto next = [&](size_t i) { return audio[i + 1].pts - audio[i].pts; };
    while (lo > 0 && std::fabs(next(lo - 1) - best->dur) < best->dur / 4) lo--;
    while (hi + 1 < audio.size() && std::fabs(next(hi) - best->dur) < best->dur / 4) hi++;
    if (hi - lo >= 8) c.frameDur = (audio[hi].pts - audio[lo].pts) / static_cast<double>(hi - lo);
    // Half a frame early, so that the packet before it stays out and rounding cannot drop it.
    c.seek = std::max(0.0, best->pts - c.frameDur / 2);
    // Where it belongs in the output; a start later than half a frame after the audio written
    // so far (the track starts late, or an earlier clip had none) leaves silence before it.
    const double at0 = videoStart + (best->pts - firstVideo);
    if (at0 - audioSoFar > c.frameDur / 2) c.gap = at0 - audioSoFar;
    const double videoEnd = videoStart + (endVideo - firstVideo);
    c.frames = std::max(0, static_cast<int>(std::lround((videoEnd - audioSoFar - c.gap) / c.frameDur)));
    if (c.frames == 0) return std::nullopt;
    return c;
}
