#include "export/smart_read.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include "export/runner.hpp"
#include "export/smart_subtitles.hpp"
#include "export/track_select.hpp"

namespace {

// A copy may start only on a keyframe that resets decoding (an open GOP's does not).
std::optional<SmartPiece> firstCopyPiece(const ClipPlan& plan) {
    for (auto& p : plan.pieces)
        if (p.kind == PieceKind::Copy) return p;
    return std::nullopt;
}

// A read that began after In (a seek into an MP4 whose edit list hides frames before its start
// can land on the next keyframe) is made again from the file's start.
Result<PacketsByStream> smartHeadPackets(const Context& ctx, const Tools& tools, const clipJob& c, double to) {
    auto got = probePackets(ctx, tools, *c.m, c.in - 0.001, to);
    if (!got || c.in - 0.001 <= 0) return got;
    auto& video = (*got)[c.m->Video->Index];
    double first = std::numeric_limits<double>::infinity();
    for (auto& p : video) first = std::min(first, p.pts);
    if (first <= c.in - seekEarly) return got;
    return probePackets(ctx, tools, *c.m, 0, to);
}

// Packets around the clip's two cut points: two reads, or one when they overlap.
Result<PacketsByStream> smartClipPackets(const Context& ctx, const Tools& tools, const clipJob& c,
                                         const std::vector<double>& keyframes) {
    const double lo = c.in - 0.0005, hi = c.out - 0.0005;
    auto first = std::lower_bound(keyframes.begin(), keyframes.end(), lo);
    auto last = std::lower_bound(keyframes.begin(), keyframes.end(), hi);
    if (keyframes.empty() || first == keyframes.end() || *first >= hi || last == keyframes.begin())
        return smartHeadPackets(ctx, tools, c, c.out + packetReadAhead);
    const double headEnd = *first + packetReadAhead, tailFrom = *std::prev(last) - 0.001;
    if (tailFrom <= headEnd) return smartHeadPackets(ctx, tools, c, c.out + packetReadAhead);
    Result<PacketsByStream> head, tail;
    {
        // Two independent seeks: side by side.
        std::jthread other([&] { tail = probePackets(ctx, tools, *c.m, tailFrom, c.out + packetReadAhead); });
        head = smartHeadPackets(ctx, tools, c, headEnd);
    }
    if (!head) return head;
    if (!tail) return tail;
    for (auto& [idx, pk] : *tail) {
        auto& into = (*head)[idx];
        // The second read may start inside the first one's range: keep each packet once.
        double lastDts = into.empty() ? -1e18 : into.back().dts;
        for (auto& p : pk)
            if (p.dts > lastDts) into.push_back(p);
    }
    return head;
}

}  // namespace

size_t smartAudioTracks(const std::vector<KeptTracks>& kept) {
    size_t tracks = SIZE_MAX;
    for (auto& k : kept) tracks = std::min(tracks, k.audio.size());
    return kept.empty() ? 0 : tracks;
}

Result<SmartReads> readSmartSources(const Context& ctx, const Tools& tools, const ExportRequest& req,
                                    const std::vector<clipJob>& clips,
                                    const std::vector<const std::vector<double>*>& keyframes, const std::string& ext,
                                    size_t clipBase, size_t clipCount) {
    // Separate outputs are numbered by the runner; a join names the clip that failed.
    auto clipFail = [&](size_t i, const Error& e) {
        return fail(clips.size() > 1 ? clipErr(e, clipBase + i, clipCount) : e);
    };
    std::vector<KeptTracks> kept;
    for (auto& c : clips) kept.push_back(keptTracks(req, *c.m, ext));
    const size_t tracks = smartAudioTracks(kept);

    SmartReads r;
    r.plans.resize(clips.size());
    r.audio.resize(clips.size());
    // Every source's coding properties, read once, while the packets around the cuts are read.
    {
        Context reads = Context::withCancel(ctx);
        std::optional<Error> infoFailed;
        std::jthread describe([&] {
            for (auto& c : clips) {
                if (r.infos.contains(c.m->ID)) continue;
                auto info = probeSmartVideo(reads, tools, *c.m);
                if (!info) {
                    infoFailed = info.error();
                    return reads.cancel();
                }
                r.infos[c.m->ID] = *info;
            }
        });
        CancelOnExit endReads(reads);  // destroyed first: a failed read ends the probe before the join
        for (size_t i = 0; i < clips.size() && !reads.done(); i++) {
            const clipJob& c = clips[i];
            auto packets = smartClipPackets(reads, tools, c, *keyframes[i]);
            if (!packets) {
                if (reads.done() && !ctx.done()) break;  // the probe failed: its error is the one to tell
                return clipFail(i, packets.error());
            }
            const auto& video = (*packets)[c.m->Video->Index];
            r.plans[i] = planClip(video, c.in, c.out);
            if (auto copy = firstCopyPiece(r.plans[i])) {
                auto fresh = probeFreshStart(reads, tools, *c.m, c.m->Video->Codec, copy->seek);
                if (!fresh) {
                    if (reads.done() && !ctx.done()) break;
                    return clipFail(i, fresh.error());
                }
                if (!*fresh) r.plans[i] = planWholeClip(video, c.in, c.out);
            }
            for (size_t t = 0; t < tracks; t++) r.audio[i].push_back(std::move((*packets)[kept[i].audio[t].Index]));
        }
        describe.join();
        if (ctx.done()) return fail(ctx.err());
        if (infoFailed) return fail(*infoFailed);
    }

    // Text subtitle tracks: each clip's cues in its place.
    const auto streams = smartSubtitlePicks(kept, clips);
    const size_t subTracks = streams.empty() ? 0 : streams.front().size();
    for (size_t k = 0; k < subTracks; k++) {
        SmartSubtitleTrack track{{}, streams.front()[k]};
        double at = 0;
        for (size_t i = 0; i < clips.size(); i++) {
            const ClipPlan& plan = r.plans[i];
            auto got = clipCues(ctx, tools, *clips[i].m, streams[i][k], plan.first, plan.end, at);
            if (!got) return clipFail(i, got.error());
            track.cues.insert(track.cues.end(), got->begin(), got->end());
            at += plan.end - plan.first;
        }
        if (!track.cues.empty()) r.subtitles.push_back(std::move(track));
    }
    return r;
}
