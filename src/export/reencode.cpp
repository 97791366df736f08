#include "export/reencode.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "export/audio_only.hpp"
#include "export/captions.hpp"
#include "export/encoder.hpp"
#include "export/lossless.hpp"
#include "export/rotate.hpp"
#include "export/track_select.hpp"
#include "ffmpeg/codecs.hpp"
#include "ffmpeg/tools.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

int even(double x) {
    long long n = roundHalfAway(x);
    if (n % 2 != 0) n++;
    if (n < 2) n = 2;
    return static_cast<int>(n);
}

Result<graphFormat> frameFormat(const std::vector<clipJob>& clips, int height, const std::string& fps) {
    auto ref = std::find_if(clips.begin(), clips.end(), [](const clipJob& c) { return c.m->Video.has_value(); });
    if (ref == clips.end()) return failf("none of the clips contain video");
    const Stream& v = *ref->m->Video;
    double w = v.DisplayWidth, h = v.DisplayHeight;
    if (w <= 0 || h <= 0) {
        w = 1280;
        h = 720;
    }
    if ((ref->rotate + unappliedTurn(*ref->m)) % 180 != 0) std::swap(w, h);
    if (height > 0 && height != h) {
        w = w * height / h;
        h = height;
    }
    graphFormat f;
    f.FPS = fps.empty() ? v.FrameRate : fps;
    // "Same as source" keeps each frame's own time: a forced rate would drop and repeat frames
    // of a variable-rate source.
    // Sources of different rates are brought to the first one's.
    f.KeepTimes = fps.empty() && std::all_of(clips.begin(), clips.end(), [&](const clipJob& c) {
        return !c.m->Video || c.m->Video->FrameRate == v.FrameRate;
    });
    f.Width = even(w);
    f.Height = even(h);
    return f;
}

AudioFormat audioFormat(const std::vector<clipJob>& clips, const std::string& acodec) {
    int refRate = 0;
    std::string refLayout;
    bool sameRate = true, sameLayout = true;
    for (auto& c : clips) {
        const Stream* a = c.m->firstAudio();
        if (!a) continue;
        std::string layout = a->ChannelLayout;
        if (layout.empty()) layout = a->Channels == 1 ? "mono" : a->Channels == 2 ? "stereo" : "";
        if (refRate == 0) {
            refRate = a->SampleRate;
            refLayout = layout;
            continue;
        }
        if (a->SampleRate != refRate) sameRate = false;
        if (layout != refLayout) sameLayout = false;
    }
    AudioFormat out;
    out.sampleRate = sameRate && (refRate == 44100 || refRate == 48000) && acodec != "libopus" ? refRate : 48000;
    bool surround = refLayout == "5.1" || refLayout == "5.1(side)" || refLayout == "7.1";
    if (!sameLayout) out.channelLayout = "stereo";
    else if (refLayout == "mono") out.channelLayout = "mono";
    else if (surround && (acodec == "aac" || acodec == "flac")) out.channelLayout = refLayout;
    else out.channelLayout = "stereo";
    return out;
}

JoinedGraph joinGraph(const std::vector<clipJob>& clips, const graphFormat& f,
                      const std::vector<std::vector<Stream>>& audio) {
    JoinedGraph g;
    // Where ffmpeg would move a file's times the trims below are placed on the container's own
    // times, not on times counted from the seek point (moved, they cut from the frame after In).
    const bool keptTimes = std::any_of(clips.begin(), clips.end(), [](const clipJob& c) { return c.m->timesMayJump(); });
    if (keptTimes) g.inputs = {"-copyts"};
    std::vector<std::string> chains;
    std::string concatIn;
    int j = 0;
    auto audioOf = [&](size_t i) -> std::vector<Stream> {
        if (!audio.empty()) return audio.at(i);
        if (const Stream* a = clips[i].m->firstAudio()) return {*a};
        return {};
    };
    size_t tracks = 0;
    if (f.SampleRate > 0) {
        tracks = 1;
        for (size_t i = 0; i < clips.size(); i++) tracks = std::max(tracks, audioOf(i).size());
    }
    g.audioTracks = static_cast<int>(tracks);
    const std::string afilter =
        fmt::format("aresample={},aformat=sample_fmts=fltp:sample_rates={}:channel_layouts={}", f.SampleRate,
                    f.SampleRate, f.ChannelLayout);
    for (size_t i = 0; i < clips.size(); i++) {
        const clipJob& c = clips[i];
        const Media& m = *c.m;
        const std::string length = ffTime(c.dur());
        // The input is read from a little before In and trimmed to it after decoding: a seek
        // straight to In can land on the keyframe after it (MPEG-TS) or on one whose leading
        // pictures, In among them, need the GOP before (open GOP).
        const double from = std::max(0.0, c.in - 0.0005), seek = std::max(0.0, from - readLeadIn);
        const double skip = from - seek, trimFrom = keptTimes ? m.StartTime + from : skip;
        g.inputs.insert(g.inputs.end(), {"-ss", ffTime(seek), "-t", ffTime(c.dur() + skip), "-i", m.Path});
        // Trimmed on the decoded frames' own times at both ends: an input's -t may let a frame
        // at Out through.
        const std::string vtrim =
            fmt::format("trim=start={0}:end={1},setpts=PTS-{0}/TB,", ffTime(trimFrom), ffTime(trimFrom + c.dur()));
        const std::string atrim =
            fmt::format("atrim=start={0}:end={1},asetpts=PTS-{0}/TB,", ffTime(trimFrom), ffTime(trimFrom + c.dur()));
        const int input = j;
        int next = j + 1;

        std::string captions = c.captions.empty() ? "" : fmt::format(",{}", captionFilter(c.captions, f));
        if (m.Video) {
            std::string chain = fmt::format("[{}:{}]{}", input, m.Video->Index, vtrim);
            if (!m.Video->SquarePixels) chain += "scale='trunc(iw*sar/2)*2':ih,setsar=1,";
            // Decoded frames come turned by the source's display matrix (not by its ROTATE tag);
            // the clip's own turn follows.
            if (auto turn = rotateFilter(c.rotate + unappliedTurn(m)); !turn.empty()) chain += turn + ",";
            chain += fmt::format(
                "scale={0}:{1}:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1{2}{3},format={4}[v{5}]",
                f.Width, f.Height, f.KeepTimes ? "" : ",fps=" + f.FPS, captions, f.PixFmt, i);
            chains.push_back(std::move(chain));
        } else {
            const int k = next++;
            g.inputs.insert(g.inputs.end(), {"-f", "lavfi", "-t", length, "-i",
                                             fmt::format("color=c=black:s={}x{}:r={}", f.Width, f.Height, f.FPS)});
            chains.push_back(fmt::format("[{}:v]setsar=1{},format={}[v{}]", k, captions, f.PixFmt, i));
        }
        concatIn += fmt::format("[v{}]", i);

        const std::vector<Stream> kept = audioOf(i);
        for (size_t t = 0; t < tracks; t++) {
            const std::string label = t == 0 ? fmt::format("a{}", i) : fmt::format("a{}_{}", i, t);
            if (t < kept.size()) {
                chains.push_back(fmt::format("[{}:{}]{}{}[{}]", input, kept[t].Index, atrim, afilter, label));
            } else {
                const int k = next++;
                g.inputs.insert(g.inputs.end(), {"-f", "lavfi", "-t", length, "-i",
                                                 fmt::format("anullsrc=r={}:cl={}", f.SampleRate, f.ChannelLayout)});
                chains.push_back(fmt::format("[{}:a]{}[{}]", k, afilter, label));
            }
            concatIn += "[" + label + "]";
        }
        j = next;
    }
    std::string outs = "[outv]";
    std::vector<std::string> levelled;
    for (size_t t = 0; t < tracks; t++) {
        const std::string out = t == 0 ? "[outa]" : fmt::format("[outa{}]", t);
        if (t >= f.AudioLevel.size() || f.AudioLevel[t].empty()) {
            outs += out;
            continue;
        }
        // The level is set on the joined audio, as it was measured; loudnorm leaves 192 kHz.
        outs += fmt::format("[lv{}]", t);
        levelled.push_back(fmt::format("[lv{}]{},aresample={},aformat=channel_layouts={}{}", t, f.AudioLevel[t],
                                       f.SampleRate, f.ChannelLayout, out));
    }
    chains.push_back(concatIn + fmt::format("concat=n={}:v=1:a={}{}", clips.size(), tracks, outs));
    chains.insert(chains.end(), levelled.begin(), levelled.end());
    g.graph = join(chains, ";");
    g.nextInput = j;
    return g;
}

Result<std::vector<std::string>> encodeArgs(const std::vector<clipJob>& clips, const ExportRequest& req,
                                            const std::string& ext, const std::vector<std::string>& levels) {
    if (req.NoVideo) return audioOnlyEncodeArgs(clips, req, ext, levels);
    auto fmtr = frameFormat(clips, req.Height, req.FPS);
    if (!fmtr) return fail(fmtr.error());
    graphFormat f = *fmtr;
    std::vector<KeptTracks> kept;
    std::vector<std::vector<Stream>> keptAudio;
    for (auto& c : clips) {
        kept.push_back(keptTracks(req, *c.m, ext));
        keptAudio.push_back(kept.back().audio);
    }
    const bool audio = std::any_of(kept.begin(), kept.end(), [](const KeptTracks& k) { return !k.audio.empty(); });
    f.CaptionSize = req.CaptionSize;
    f.CaptionStyle = req.CaptionStyle;

    static const Codec noCodec{};
    const Codec* vc = codecByName(req.VCodec);
    auto enc = videoEncoderArgs(req.Quality, req.Speed, vc ? *vc : noCodec);
    f.PixFmt = enc.pixFmt;
    if (audio) {
        auto af = audioFormat(clips, req.ACodec);
        f.SampleRate = af.sampleRate;
        f.ChannelLayout = af.channelLayout;
    }
    f.AudioLevel = levels;
    auto g = joinGraph(clips, f, keptAudio);

    const std::string e = toLower(ext);
    const bool mp4like = e == ".mp4" || e == ".mov";
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), g.inputs.begin(), g.inputs.end());
    a.insert(a.end(), {"-filter_complex", g.graph, "-map", "[outv]"});
    if (f.KeepTimes) a.insert(a.end(), {"-fps_mode:v", "vfr"});
    for (int t = 0; t < g.audioTracks; t++)
        a.insert(a.end(), {"-map", t == 0 ? std::string("[outa]") : fmt::format("[outa{}]", t)});
    a.insert(a.end(), enc.args.begin(), enc.args.end());
    // Apple players only accept HEVC in MP4/MOV under the hvc1 tag.
    if (vc && vc->Family == "hevc" && mp4like) a.insert(a.end(), {"-tag:v", "hvc1"});
    if (audio) {
        a.insert(a.end(), {"-c:a", req.ACodec});
        if (req.ACodec != "flac") a.insert(a.end(), {"-b:a", fmt::format("{}k", req.ABitrate)});
    }
    // One clip keeps its source's subtitle tracks, read by an input of their own that starts at
    // In itself (the picture's input starts earlier and is trimmed), and its audio's tags.
    if (clips.size() == 1) {
        const clipJob& c = clips[0];
        std::vector<std::string> subs = keptSubtitleArgs(kept[0], ext, g.nextInput);
        if (!subs.empty()) {
            std::vector<std::string> in = {"-ss", ffTime(std::max(0.0, c.in - 0.0005)), "-t", ffTime(c.dur()), "-i",
                                           c.m->Path};
            a.insert(a.begin() + static_cast<std::ptrdiff_t>(ffmpegBaseArgs().size() + g.inputs.size()), in.begin(),
                     in.end());
            a.insert(a.end(), subs.begin(), subs.end());
        }
    }
    // The streams from the filter graph carry no tags: a join of one source's clips keeps its tracks' own.
    const Media& first = *clips[0].m;
    if (std::all_of(clips.begin(), clips.end(), [&first](const clipJob& c) { return c.m.get() == &first; })) {
        auto names = keptTracksTagArgs(first, kept[0], clips.size() == 1 && !kept[0].subtitles.empty(), ext);
        a.insert(a.end(), names.begin(), names.end());
    }
    a.insert(a.end(), {"-map_chapters", "-1"});
    if (mp4like) a.insert(a.end(), {"-movflags", "+faststart"});
    return a;
}
