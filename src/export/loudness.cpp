/*
 * Builds the ffmpeg audio options that change an export's level by a fixed gain, by loudness
 * normalisation, or by both. For normalisation, levelFilter runs ffmpeg once over the clips'
 * joined audio, parseLoudnorm reads the figures from its log, and they go into the loudnorm filter
 * for the real pass. levelledAudioArgs combines a filter with the encoder, bitrate, sample rate
 * and layout of one output track. The ranges are checked only in validateLevel, so it has to run
 * before a request's numbers reach a filter.
 */
#include "export/loudness.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {

// loudnorm's loudness range target; outputs keep their own range below it.
constexpr double loudnessRange = 11;

double loudnormNumber(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) throw std::invalid_argument(key);
    const std::string v = it->get<std::string>();
    if (v == "-inf") return -99;
    if (v == "inf") return 99;
    return std::stod(v);
}

}  // namespace

bool levelsAudio(const ExportRequest& req) { return req.Volume != 0 || req.Loudness.on; }

Status validateLevel(const ExportRequest& req) {
    // NaN is neither below -60 nor above 60, so the range tests alone would let it through; hence
    // isfinite first.
    if (!std::isfinite(req.Volume) || req.Volume < -60 || req.Volume > 60)
        return failf("volume must be between -60 and 60 dB, not {}", req.Volume);
    // With normalisation off, the target and the peak are not looked at, whatever they hold.
    if (!req.Loudness.on) return ok();
    if (!std::isfinite(req.Loudness.target) || req.Loudness.target < -70 || req.Loudness.target > -5)
        return failf("loudness target must be between -70 and -5 LUFS, not {}", req.Loudness.target);
    if (!std::isfinite(req.Loudness.truePeak) || req.Loudness.truePeak < -9 || req.Loudness.truePeak > 0)
        return failf("true peak must be between -9 and 0 dBTP, not {}", req.Loudness.truePeak);
    return ok();
}

// Takes the text from the last opening brace to the last closing one, which skips the log before
// the report. This relies on the report being one flat object: with a nested one, the last opening
// brace would be the inner one.
Result<LoudnessMeasure> parseLoudnorm(const std::string& text) {
    const auto open = text.rfind('{');
    const auto close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return failf("ffmpeg did not report the audio's loudness");
    try {
        auto j = nlohmann::json::parse(text.substr(open, close - open + 1));
        return LoudnessMeasure{loudnormNumber(j, "input_i"), loudnormNumber(j, "input_tp"), loudnormNumber(j, "input_lra"),
                               loudnormNumber(j, "input_thresh"), loudnormNumber(j, "target_offset")};
    } catch (const std::exception&) {
        return failf("ffmpeg reported the audio's loudness in a form Trimora cannot read");
    }
}

// Returns a filter chain, empty when there is nothing to change. `audio` holds each clip's audio
// stream index, negative for a clip without sound. `measured` may be null and is filled only after
// a successful measurement.
Result<std::string> levelFilter(const Context& ctx, const Tools& tools, const ExportRequest& req,
                                const std::vector<clipJob>& clips, const std::vector<int>& audio,
                                LoudnessMeasure* measured) {
    std::vector<std::string> filters;
    if (req.Volume != 0) filters.push_back(fmt::format("volume={:.2f}dB", req.Volume));
    if (!req.Loudness.on) return join(filters, ",");

    const std::string aim =
        fmt::format("loudnorm=I={:.1f}:TP={:.1f}:LRA={:.0f}", req.Loudness.target, req.Loudness.truePeak, loudnessRange);
    // The first pass hears what the output will carry: the clips' audio joined, after the volume.
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats"};
    std::string graph, joined;
    int inputs = 0;
    for (size_t i = 0; i < clips.size() && i < audio.size(); i++) {
        // Skipped clips add no input, so labels count inputs rather than clips: with audio {1, -1,
        // 2} the third clip is read as [1:2] and labelled [m1].
        if (audio[i] < 0) continue;
        args.insert(args.end(), {"-ss", ffTime(clips[i].in), "-t", ffTime(clips[i].dur()), "-i", clips[i].m->Path});
        // concat needs its inputs alike, so each is first brought to the same rate, sample format
        // and layout.
        graph += fmt::format("[{}:{}]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[m{}];", inputs,
                             audio[i], inputs);
        joined += fmt::format("[m{}]", inputs);
        inputs++;
    }
    if (inputs == 0) return join(filters, ",");
    // Two clips at +3 dB give "[m0][m1]concat=n=2:v=0:a=1,volume=3.00dB,loudnorm=...", so the gain
    // is already part of what is measured.
    std::string chain = joined + fmt::format("concat=n={}:v=0:a=1", inputs);
    for (auto& f : filters) chain += "," + f;
    chain += "," + aim + ":print_format=json";
    args.insert(args.end(), {"-filter_complex", graph + chain, "-f", "null", "-"});
    auto run = command(ctx, tools.FFmpeg, args).run();
    if (!run) return fail(run.error());
    // The message keeps at most the last 400 bytes: from a tail of 1000, substr starts at 600.
    if (run->exitCode != 0)
        return failf("measuring the audio's loudness failed: {}",
                     trim(run->errTail.substr(run->errTail.size() > 400 ? run->errTail.size() - 400 : 0)));
    auto m = parseLoudnorm(run->errTail);
    if (!m) return fail(m.error());
    // Stored before the silence test, so the caller gets the figures even when no loudnorm filter
    // is added.
    if (measured) *measured = *m;
    // Silence has no loudness to bring up: the second pass then changes nothing.
    if (m->integrated <= -70) return join(filters, ",");
    // With the measured figures, linear=true asks loudnorm for one constant gain; it falls back to
    // dynamic levelling where that gain would break the peak or range target.
    filters.push_back(fmt::format("{}:measured_I={:.2f}:measured_TP={:.2f}:measured_LRA={:.2f}:measured_thresh={:.2f}:"
                                  "offset={:.2f}:linear=true",
                                  aim, m->integrated, m->truePeak, m->range, m->threshold, m->offset));
    return join(filters, ",");
}

std::string levelEncoder(const Tools& tools, const std::string& codec) {
    static const std::pair<const char*, const char*> same[] = {
        {"aac", "aac"}, {"opus", "libopus"}, {"mp3", "libmp3lame"}, {"flac", "flac"}, {"ac3", "ac3"},
        {"eac3", "eac3"}, {"vorbis", "libvorbis"}, {"pcm_s16le", "pcm_s16le"}, {"pcm_s24le", "pcm_s24le"}};
    // A listed codec whose encoder this ffmpeg build lacks ends up as AAC, just like an unlisted
    // one: "opus" without libopus gives "aac".
    for (auto& [c, enc] : same)
        if (codec == c && tools.hasEncoder(enc)) return enc;
    return "aac";
}

std::vector<std::string> levelledAudioArgs(const Tools& tools, size_t n, const Stream& source, const std::string& filter,
                                           int bitrate) {
    const std::string enc = levelEncoder(tools, source.Codec);
    const int sampleRate = source.SampleRate;
    std::vector<std::string> a = {fmt::format("-c:a:{}", n), enc};
    // FLAC and PCM are lossless, so a bitrate is given only to the other encoders. rfind with
    // position 0 tests for the prefix.
    if (enc != "flac" && enc.rfind("pcm_", 0) != 0) a.insert(a.end(), {fmt::format("-b:a:{}", n), fmt::format("{}k", bitrate)});
    std::string f = filter;
    // loudnorm works at 192 kHz; the output keeps the source's rate (Opus only takes 48 kHz).
    const int rate = enc == "libopus" ? 48000 : sampleRate > 0 ? sampleRate : 48000;
    // Resampling comes after the level filter, to undo loudnorm's rate: a 44100 Hz AAC source ends
    // at 44100 again, and an unknown rate at 48000.
    f += (f.empty() ? "" : ",") + fmt::format("aresample={}", rate);
    // Pieces joined from packets may not say their layout, which the encoder must be told.
    std::string layout = source.ChannelLayout;
    // Only one and two channels have an obvious layout; for other counts without a stated layout
    // none is forced.
    if (layout.empty()) layout = source.Channels == 1 ? "mono" : source.Channels == 2 ? "stereo" : "";
    if (!layout.empty()) f += ",aformat=channel_layouts=" + layout;
    a.insert(a.end(), {fmt::format("-filter:a:{}", n), f});
    return a;
}

std::string loudnessText(const LoudnessMeasure& m) {
    return fmt::format("integrated {:.1f} LUFS, true peak {:.1f} dBTP", m.integrated, m.truePeak);
}
