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

std::optional<double> fixedAudioFrame(const Stream& s) {
    if (s.SampleRate <= 0) return std::nullopt;
    const double rate = s.SampleRate;
    // Only codecs whose every packet holds the same number of samples: HE-AAC, Opus, Vorbis,
    // FLAC and PCM vary or depend on what the packets hold.
    if (s.Codec == "aac" && s.Profile == "LC") return 1024 / rate;
    if (s.Codec == "ac3") return 1536 / rate;
    if (s.Codec == "mp2") return 1152 / rate;
    // MPEG-1 layer III below 32 kHz is MPEG-2's, with half the samples a frame.
    if (s.Codec == "mp3") return (s.SampleRate >= 32000 ? 1152 : 576) / rate;
    return std::nullopt;
}

std::optional<CopyStop> losslessStop(const clipJob& clip, const ExportRequest& req, const std::vector<double>& keyframes,
                                     const std::map<int, std::vector<SmartPacket>>& packets, bool canHide,
                                     std::optional<double> audioFrame, size_t* cutAt) {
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
    double frame = audioFrame.value_or(0);
    if (!audioFrame)
        for (const Stream& s : keptTracks(req, m, "").audio) {
            if (auto a = packets.find(s.Index); a != packets.end())
                for (auto& p : a->second) frame = std::max(frame, p.dur);
        }
    if (cutAt) *cutAt = end->cut;
    int framesShort = 0;
    if (!visible)
        for (size_t i = static_cast<size_t>(from - v.begin()); i < v.size(); i++)
            if (v[i].pts >= end->end - 0.0001 && v[i].pts < hi) framesShort++;
    return CopyStop{end->stop, end->end - frame + seekEarly, end->end, visible, through, framesShort};
}

Result<std::optional<CopyStop>> readLosslessStop(const Context& ctx, const Tools& tools, const clipJob& clip,
                                                 const ExportRequest& req, const std::vector<double>& keyframes,
                                                 bool canHide, const VideoPackets* scanned) {
    auto k = lastKeyframeBefore(keyframes, clip.out - seekEarly);
    if (!clip.m->Video || !k) return std::optional<CopyStop>{};
    // The scan's packets serve where the audio's frames are all of one known length and the
    // container seeks to the keyframe asked for (a TS seek may land past it).
    std::optional<double> frame;
    if (scanned && !clip.m->timesMayJump()) {
        frame = 0.0;
        for (const Stream& s : keptTracks(req, *clip.m, "").audio) {
            auto f = fixedAudioFrame(s);
            frame = f ? std::optional<double>(std::max(*frame, *f)) : std::nullopt;
            if (!frame) break;
        }
    }
    if (frame) {
        // The same packets ffprobe would read from the keyframe before: a seek to just before
        // `k` lands on the one ahead of it.
        PacketsByStream byStream;
        auto& video = byStream[clip.m->Video->Index];
        const auto window = scanned->window(*k - 0.001, clip.out + packetReadAhead);
        for (const ScannedPacket& p : window.packets) video.push_back({p.pts, p.dts, p.dur, p.key});
        size_t cut = 0;
        auto stop = losslessStop(clip, req, keyframes, byStream, canHide, frame, &cut);
        // Where the copy's first packet is known too, its video can end by a count of packets
        // (see copyClipArgs): the copy seeks to that keyframe, or starts at the file's first packet.
        const double first = copyCutPoint(clip, keyframes);
        auto start = scanned->keyIndexAt(first);
        if (stop && start && (first > 0.001 || *start == 0) && window.first + cut > *start && stop->video <= stop->audio)
            stop->videoPackets = static_cast<long long>(window.first + cut - *start);
        return stop;
    }
    auto packets = probePackets(ctx, tools, *clip.m, *k - 0.001, clip.out + packetReadAhead);
    if (!packets) return fail(packets.error());
    return losslessStop(clip, req, keyframes, *packets, canHide);
}
