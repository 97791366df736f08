#include "export/smart.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "export/avc_config.hpp"
#include "export/lossless.hpp"
#include "export/names.hpp"
#include "export/rotate.hpp"
#include "export/smart_subtitles.hpp"
#include "export/track_select.hpp"
#include "export/track_tags.hpp"
#include "fs/paths.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {

// Video pieces are written on the 90 kHz clock, so a decode-time shift can be given in ticks
// (the bitstream filter sees the muxer's clock, not the encoder's).
constexpr int pieceClock = 90000;

std::string x264Profile(const std::string& p) {
    static const std::map<std::string, std::string> names = {
        {"Baseline", "baseline"}, {"Constrained Baseline", "baseline"}, {"Main", "main"}, {"High", "high"},
        {"High 10", "high10"},    {"High 4:2:2", "high422"},            {"High 4:4:4 Predictive", "high444"}};
    auto it = names.find(p);
    return it == names.end() ? "" : it->second;
}

std::string x265Profile(const std::string& p) {
    static const std::map<std::string, std::string> names = {{"Main", "main"}, {"Main 10", "main10"}};
    auto it = names.find(p);
    return it == names.end() ? "" : it->second;
}

bool known(const std::string& v) { return !v.empty() && v != "unknown" && v != "reserved"; }

// The concat reader's list: every piece with its exact length, so the next one starts where
// this one's last frame ends rather than where its packets happen to stop.
std::string listEntry(const std::string& name, double length) {
    return fmt::format("file '{}'\nduration {:.6f}\n", name, length);
}

std::vector<std::string> shiftDts(std::vector<std::string> bsfs, double seconds) {
    long long ticks = std::llround(seconds * pieceClock);
    if (ticks > 0) bsfs.push_back(fmt::format("setts=dts=DTS-{}", ticks));
    return bsfs;
}

std::string joinComma(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// The id for the re-encoded pieces' parameter sets when every clip shares the first one's H.264
// configuration with four-byte NAL lengths (what the pieces are written with); else empty.
std::optional<int> sharedConfigSetId(const std::map<std::string, SmartVideoInfo>& infos, const SmartVideoInfo& ref) {
    if (ref.codec != "h264") return std::nullopt;
    for (auto& [id, info] : infos)
        if (info.extradata != ref.extradata) return std::nullopt;
    auto cfg = parseAvcConfig(ref.extradata);
    if (!cfg || cfg->lengthSize != 4) return std::nullopt;
    return freeParameterSetId(*cfg);
}

struct AudioPiece {
    std::string name;
    double length = 0;  // in the output, silence after it included
};

}  // namespace

Result<std::vector<std::string>> smartEncoderArgs(const SmartVideoInfo& v) {
    if (!v.fieldOrder.empty() && v.fieldOrder != "progressive" && v.fieldOrder != "unknown")
        return failf("smart cut does not handle interlaced video; choose Re-encode");
    std::vector<std::string> a;
    // The edges are a GOP or two: at this quality a fast preset costs little size and halves
    // their time, which is most of what a smart cut adds to a copy.
    if (v.codec == "h264") {
        a = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "15", "-bf", "0"};
        if (auto p = x264Profile(v.profile); !p.empty()) a.insert(a.end(), {"-profile:v", p});
        if (v.level > 9) a.insert(a.end(), {"-level:v", fmt::format("{}.{}", v.level / 10, v.level % 10)});
    } else if (v.codec == "hevc") {
        a = {"-c:v", "libx265", "-preset", "veryfast", "-crf", "16"};
        if (auto p = x265Profile(v.profile); !p.empty()) a.insert(a.end(), {"-profile:v", p});
        std::string params = "log-level=error:bframes=0";
        // HEVC levels count in thirtieths (123 is 4.1); x265 reads 41.
        if (v.level > 0 && v.level % 3 == 0) params += fmt::format(":level-idc={}", v.level / 3);
        a.insert(a.end(), {"-x265-params", params});
    } else {
        return failf("smart cut cannot re-encode {} video; choose Re-encode", v.codec);
    }
    if (!v.pixFmt.empty()) a.insert(a.end(), {"-pix_fmt", v.pixFmt});
    if (known(v.colorRange)) a.insert(a.end(), {"-color_range", v.colorRange});
    if (known(v.colorSpace)) a.insert(a.end(), {"-colorspace", v.colorSpace});
    if (known(v.colorTransfer)) a.insert(a.end(), {"-color_trc", v.colorTransfer});
    if (known(v.colorPrimaries)) a.insert(a.end(), {"-color_primaries", v.colorPrimaries});
    return a;
}

std::vector<std::string> smartTagArgs(const std::string& codec, const std::string& ext) {
    auto e = toLower(ext);
    if (e != ".mp4" && e != ".mov" && e != ".m4v") return {};
    return {"-tag:v", codec == "hevc" ? "hev1" : "avc3"};
}

Result<SmartOutputPlan> planSmartOutput(const ExportRequest& req, const std::vector<clipJob>& clips,
                                        const SmartReads& reads, const std::string& ext, const std::string& workDir,
                                        size_t clipBase, size_t clipCount) {
    std::vector<KeptTracks> kept;
    for (auto& c : clips) kept.push_back(keptTracks(req, *c.m, ext));
    const size_t tracks = smartAudioTracks(kept);
    double delay = 0;
    for (auto& plan : reads.plans)
        for (auto& p : plan.pieces)
            if (p.kind == PieceKind::Copy) delay = std::max(delay, p.delay);
    const auto& infos = reads.infos;
    const bool read = !clips.empty() && reads.plans.size() == clips.size() && reads.audio.size() == clips.size() &&
                      infos.contains(clips.front().m->ID) &&
                      std::all_of(reads.audio.begin(), reads.audio.end(), [&](auto& a) { return a.size() >= tracks; });
    if (!read) return failf("smart cut: the sources were not read");
    const SmartVideoInfo& ref = infos.at(clips.front().m->ID);
    auto encoder = smartEncoderArgs(ref);
    if (!encoder) return fail(encoder.error());
    // With one H.264 configuration for every clip, the output keeps it: copied GOPs pass
    // through byte for byte, with no second look at their NAL units, and the re-encoded pieces
    // bring their own parameter sets in band under an id the source leaves free. Otherwise
    // every piece carries its sets in band.
    const std::optional<int> ownSetId = sharedConfigSetId(infos, ref);
    if (ownSetId) encoder->insert(encoder->end(), {"-x264-params", fmt::format("sps-id={}", *ownSetId)});

    const std::string codec = ref.codec;
    const std::vector<std::string> inBand = {codec == "hevc" ? "hevc_mp4toannexb" : "h264_mp4toannexb"};
    SmartOutputPlan plan;
    // Every piece is one group, in the order they join: the re-encoded edges are bound by the
    // processor and the copies by the disk, so side by side they take about as long as the copies.
    // A clip's pieces show its step while they are the earliest unfinished.
    const auto addPiece = [&](std::vector<std::string> args, double weight, size_t i) {
        plan.pieces.push_back(
            {std::move(args), weight, 0,
             clipCount > 1 ? fmt::format("Cutting clip {} of {}", clipBase + i + 1, clipCount) : "Cutting",
             clips.size() > 1 ? fmt::format("clip {}", clipBase + i + 1) : ""});
    };
    std::string videoList;
    std::vector<std::vector<AudioPiece>> audioPieces(tracks);
    // Where each track's audio written so far ends in the output, and the silence before its first piece.
    std::vector<double> audioSoFar(tracks, 0.0), audioLead(tracks, 0.0);
    double videoSoFar = 0;
    int pieceNo = 0;
    const auto pieceOutput = [&](std::vector<std::string>& a, const std::string& name) {
        a.insert(a.end(), {"-video_track_timescale", std::to_string(pieceClock), "-an", "-sn", "-dn",
                           "-map_metadata", "-1", "-f", "mp4", pathText(fsPath(workDir) / fsPath(name))});
    };
    // The output keeps the first source's decoder configuration (for MKV its codec private),
    // which the concat reader takes from its first file: one source frame, at time 0 and ended
    // there, so it adds nothing to the timeline. The pieces' NAL lengths must match it.
    if (ownSetId || configLengthSize(codec, ref.extradata) == 4) {
        const Media& m = *clips.front().m;
        std::vector<std::string> a = ffmpegBaseArgs();
        a.insert(a.end(), {"-i", m.Path, "-map", fmt::format("0:{}", m.Video->Index), "-c:v", "copy", "-frames:v", "1",
                           "-bsf:v", "setts=ts=0"});
        pieceOutput(a, "head.mp4");
        addPiece(std::move(a), 0, 0);
        videoList += "file 'head.mp4'\ninpoint 0\noutpoint 0\n";
    }
    for (size_t i = 0; i < clips.size(); i++) {
        const Media& m = *clips[i].m;
        const ClipPlan& clipPlan = reads.plans[i];
        for (auto& p : clipPlan.pieces) {
            const std::string name = fmt::format("v{:04d}.mp4", ++pieceNo);
            std::vector<std::string> a = ffmpegBaseArgs();
            a.insert(a.end(), {"-ss", ffTime(p.seek)});
            if (p.kind == PieceKind::Encode) {
                a.push_back("-noautorotate");
                // trim ends on the frames' own times; "-t" would count frames at the nominal rate.
                const std::string trim =
                    p.lead > 0 ? fmt::format("trim=start={0}:end={1},setpts=PTS-{0}/TB", ffTime(p.lead),
                                             ffTime(p.lead + p.limit))
                               : "trim=end=" + ffTime(p.limit);
                a.insert(a.end(), {"-i", m.Path, "-map", fmt::format("0:{}", m.Video->Index), "-vf", trim,
                                   "-fps_mode", "passthrough"});
                a.insert(a.end(), encoder->begin(), encoder->end());
                a.insert(a.end(), {"-bsf:v", joinComma(shiftDts({"dump_extra"}, delay))});
                auto tag = smartTagArgs(codec, ".mp4");
                a.insert(a.end(), tag.begin(), tag.end());
            } else {
                a.insert(a.end(), {"-i", m.Path});
                if (p.limit > 0) a.insert(a.end(), {"-t", ffTime(p.limit)});
                // Packets before the seek point (from the keyframe the demuxer landed on) stay out.
                a.insert(a.end(), {"-map", fmt::format("0:{}", m.Video->Index), "-c:v", "copy", "-copypriorss", "0"});
                auto bsf = shiftDts(ownSetId ? std::vector<std::string>{} : inBand, delay - p.delay);
                if (!bsf.empty()) a.insert(a.end(), {"-bsf:v", joinComma(bsf)});
                if (!ownSetId) {
                    auto tag = smartTagArgs(codec, ".mp4");
                    a.insert(a.end(), tag.begin(), tag.end());
                }
            }
            pieceOutput(a, name);
            addPiece(std::move(a), p.end - p.start, i);
            videoList += listEntry(name, p.end - p.start);
        }
        const double videoStart = videoSoFar;
        videoSoFar += clipPlan.end - clipPlan.first;

        for (size_t t = 0; t < tracks; t++) {
            // A clip where the track has no audio (it ended, or starts later) stays silent.
            auto cut = planAudio(reads.audio[i][t], clipPlan.first, clipPlan.end, videoStart, audioSoFar[t]);
            if (!cut) continue;
            auto& list = audioPieces[t];
            (list.empty() ? audioLead[t] : list.back().length) += cut->gap;
            audioSoFar[t] += cut->gap;
            const std::string name = fmt::format("a{:04d}-{}.nut", i + 1, t + 1);
            std::vector<std::string> a = ffmpegBaseArgs();
            // The seek lands on a packet before the cut (or on the video's keyframe): those stay out.
            a.insert(a.end(), {"-ss", ffTime(cut->seek), "-i", m.Path, "-map", fmt::format("0:{}", kept[i].audio[t].Index),
                               "-c:a", "copy", "-copypriorss", "0", "-frames:a", std::to_string(cut->frames), "-vn",
                               "-sn", "-dn", "-map_metadata", "-1", "-f", "nut",
                               pathText(fsPath(workDir) / fsPath(name))});
            addPiece(std::move(a), 0, i);
            list.push_back({name, cut->length()});
            audioSoFar[t] += cut->length();
        }
    }

    // Text subtitle tracks: one SRT file each.
    std::vector<std::pair<std::string, int>> subtitleFiles;  // path, the first source's stream
    for (size_t k = 0; k < reads.subtitles.size(); k++) {
        const std::string path = pathText(fsPath(workDir) / fmt::format("subtitles{}.srt", k + 1));
        plan.files.push_back({path, cuesSRT(reads.subtitles[k].cues)});
        subtitleFiles.emplace_back(path, reads.subtitles[k].stream);
    }

    const std::string vlist = pathText(fsPath(workDir) / "video.txt");
    plan.files.push_back({vlist, videoList});
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), {"-f", "concat", "-safe", "0", "-auto_convert", "0", "-i", vlist});
    std::vector<std::string> maps = {"-map", "0:v"};
    int input = 0;
    std::vector<size_t> keptTracks;  // source track of each output audio stream
    for (size_t t = 0; t < tracks; t++) {
        if (audioPieces[t].empty()) continue;
        std::string text;
        for (auto& p : audioPieces[t]) text += listEntry(p.name, p.length);
        const std::string alist = pathText(fsPath(workDir) / fmt::format("audio{}.txt", t + 1));
        plan.files.push_back({alist, text});
        if (audioLead[t] > 0) a.insert(a.end(), {"-itsoffset", ffTime(audioLead[t])});
        a.insert(a.end(), {"-f", "concat", "-safe", "0", "-i", alist});
        maps.insert(maps.end(), {"-map", fmt::format("{}:a", ++input)});
        keptTracks.push_back(t);
    }
    for (auto& [path, index] : subtitleFiles) {
        a.insert(a.end(), {"-f", "srt", "-i", path});
        maps.insert(maps.end(), {"-map", fmt::format("{}:0", ++input)});
    }
    // The first source's tags (global and per stream) and default flags: the pieces carry none.
    const Media& first = *clips.front().m;
    const int tagsFrom = ++input;
    a.insert(a.end(), {"-i", first.Path});
    a.insert(a.end(), maps.begin(), maps.end());
    a.insert(a.end(), {"-c", "copy", "-map_metadata", std::to_string(tagsFrom), "-map_chapters", "-1"});
    auto keepTags = [&](const std::string& kind, size_t o, int index) {
        a.insert(a.end(), {fmt::format("-map_metadata:s:{}:{}", kind, o), fmt::format("{}:s:{}", tagsFrom, index)});
        if (kind == "v")
            a.insert(a.end(), {fmt::format("-disposition:v:{}", o), ref.defaults.contains(index) ? "default" : "0"});
    };
    keepTags("v", 0, first.Video->Index);
    for (size_t o = 0; o < keptTracks.size(); o++) keepTags("a", o, kept[0].audio[keptTracks[o]].Index);
    for (size_t o = 0; o < subtitleFiles.size(); o++) keepTags("s", o, subtitleFiles[o].second);
    // Names move between MKV's titles and MP4's handler names when the containers differ.
    auto names = [&](const std::string& spec, const Stream& s, bool flags) {
        auto t = trackTagArgs(s, spec, ext, flags);
        a.insert(a.end(), t.begin(), t.end());
    };
    names("v:0", *first.Video, false);
    bool audioFlags = kept[0].chosen;
    for (size_t t : keptTracks) audioFlags = audioFlags || kept[0].audio[t].Default;
    for (size_t o = 0; o < keptTracks.size(); o++) names(fmt::format("a:{}", o), kept[0].audio[keptTracks[o]], audioFlags);
    std::vector<const Stream*> subs;
    for (auto& [path, index] : subtitleFiles)
        for (auto& s : kept[0].chosen ? kept[0].subtitles : first.Streams)
            if (s.Index == index) subs.push_back(&s);
    bool subFlags = kept[0].chosen;
    for (auto* s : subs) subFlags = subFlags || s->Default;
    for (size_t o = 0; o < subs.size(); o++) names(fmt::format("s:{}", o), *subs[o], subFlags);
    if (!subtitleFiles.empty()) a.insert(a.end(), {"-c:s", subtitleCodecFor(ext)});
    auto tag = smartTagArgs(codec, ext);
    a.insert(a.end(), tag.begin(), tag.end());
    // The display matrix did not survive the pieces; the remux writes it again.
    if (auto turn = rotationTagArgs(clips.front(), ext); !turn.empty())
        a.insert(a.end(), turn.begin(), turn.end());
    else if (int r = (ref.rotation % 360 + 360) % 360; r != 0)
        a.insert(a.end(), {"-metadata:s:v:0", fmt::format("rotate={}", r)});
    auto more = copyOutputArgs(ext, true);
    a.insert(a.end(), more.begin(), more.end());
    plan.output = std::move(a);
    plan.outputWeight = videoSoFar;
    plan.outputStep = clipCount > 1 && clips.size() > 1 ? "Joining clips" : "Saving";
    for (auto& p : reads.plans) plan.lengths.push_back(p.end - p.first);
    return plan;
}
