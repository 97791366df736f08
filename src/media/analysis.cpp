/*
 * Turns a query for dull stretches into cache files, one per kind, and reads them back as
 * intervals. The parsed request goes to a job that decodes the sound for silence and then the
 * picture for the other kinds, and the files are written only once the decodes have succeeded.
 * Writer and reader both build the file name from the source, the kind and its thresholds, so they
 * must be given the same parameters to meet. Scene results are stored as raw scores and judged on
 * reading, the other kinds as finished intervals.
 */
#include "media/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "media/held_source.hpp"
#include "media/lanes.hpp"
#include "media/store.hpp"
#include "media/waveform.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

// One row ties a query name to the field it sets and the range it accepts. The name is compared
// with the query as it stands and also appears in the error text.
struct AnalysisLimit {
    const char* name;
    double AnalysisParams::*field;
    double lo, hi;
    bool loOpen;  // lo itself refused
    const char* unit;
};

// Each threshold with the range that keeps its filter meaningful.
constexpr AnalysisLimit kAnalysisLimits[] = {
    {"silenceDb", &AnalysisParams::silenceDb, -120, 0, false, "dBFS"},
    {"silenceMin", &AnalysisParams::silenceMin, 0.01, 86400, false, "seconds"},
    {"blackRatio", &AnalysisParams::blackRatio, 0, 1, true, "as a share of the picture"},
    {"blackPixel", &AnalysisParams::blackPixel, 0, 1, false, "as a share of full brightness"},
    {"blackMin", &AnalysisParams::blackMin, 0, 86400, false, "seconds"},
    {"freezeDb", &AnalysisParams::freezeDb, -120, 0, false, "dB"},
    {"freezeMin", &AnalysisParams::freezeMin, 0.01, 86400, false, "seconds"},
    {"sceneScore", &AnalysisParams::sceneScore, 0, 100, false, "on the 0 to 100 content score"},
    {"sceneRatio", &AnalysisParams::sceneRatio, 0, 1000, false, "times the rolling average, 0 for none"},
};

// Thresholds travel as this text into both ffmpeg's arguments and the cache names, so a
// cached result is always the one those arguments give.
std::string analysisParamText(double v) { return fmt::format("{:g}", v); }

// With loOpen the lower bound itself fails: blackRatio=0 gives "blackRatio must be above 0 and at
// most 1 (as a share of the picture)", while blackRatio=1 passes.
Result<double> analysisNumber(const AnalysisLimit& l, const std::string& text) {
    double v = 0;
    if (!parseDouble(text, v)) return failf("{} must be a number, not \"{}\"", l.name, text);
    if (v < l.lo || v > l.hi || (l.loOpen && v == l.lo))
        return failf("{} must be {} {} {} {} ({})", l.name, l.loOpen ? "above" : "from", analysisParamText(l.lo),
                     l.loOpen ? "and at most" : "to", analysisParamText(l.hi), l.unit);
    // -0 and 0 name one cache file.
    return v == 0 ? 0.0 : v;
}

}  // namespace

// Stops at the first bad parameter. Repeated "kinds" add up, while a repeated threshold or
// "cached" overwrites the earlier value.
Result<AnalysisRequest> parseAnalysisQuery(const std::multimap<std::string, std::string>& query) {
    AnalysisRequest req;
    // Indexed by the enum's value, so the kinds must be numbered from 0 without gaps. Flags
    // instead of a list make "black,,black" count as black once.
    bool chosen[std::size(kAnalysisKinds)] = {};
    bool kindsGiven = false;
    for (const auto& [name, value] : query) {
        if (name == "kinds") {
            kindsGiven = true;
            for (const auto& piece : split(value, ",")) {
                std::string_view k = trimView(piece);
                AnalysisKind kind{};
                if (k.empty()) continue;
                if (!parseAnalysisKind(k, kind))
                    return failf("unknown kind \"{}\" (kinds are silence, black, freeze and scene)", k);
                chosen[static_cast<size_t>(kind)] = true;
            }
            continue;
        }
        if (name == "cached") {
            if (value != "0" && value != "1") return failf("cached must be 1 or 0, not \"{}\"", value);
            req.cachedOnly = value == "1";
            continue;
        }
        auto l = std::find_if(std::begin(kAnalysisLimits), std::end(kAnalysisLimits),
                              [&](const AnalysisLimit& x) { return name == x.name; });
        if (l == std::end(kAnalysisLimits)) return failf("unknown parameter \"{}\"", name);
        auto v = analysisNumber(*l, value);
        if (!v) return fail(v.error());
        req.params.*(l->field) = *v;
    }
    // Walking kAnalysisKinds rather than the query fixes the order, however the caller listed
    // them.
    for (AnalysisKind k : kAnalysisKinds)
        if (!kindsGiven || chosen[static_cast<size_t>(k)]) req.kinds.push_back(k);
    // Reached by "kinds=" or "kinds=,": the parameter was given, so the default of all kinds does
    // not apply.
    if (req.kinds.empty()) return failf("kinds names none of silence, black, freeze and scene");
    return req;
}

bool analysisKindFits(const Media& m, AnalysisKind k) {
    return k == AnalysisKind::Silence ? !m.Audio.empty() : m.Video.has_value();
}

// A threshold that changes what is stored must be part of the name, or a result found with another
// value would be returned. The default silence thresholds give "-a0-silence-n-35-d0.5.json".
std::string analysisPath(const MediaStore& store, const Media& m, AnalysisKind k, const AnalysisParams& p) {
    std::string suffix;
    switch (k) {
        case AnalysisKind::Silence:
            suffix = fmt::format("-a0-silence-n{}-d{}.json", analysisParamText(p.silenceDb), analysisParamText(p.silenceMin));
            break;
        case AnalysisKind::Black:
            suffix = fmt::format("-black-r{}-p{}-d{}.json", analysisParamText(p.blackRatio), analysisParamText(p.blackPixel),
                                 analysisParamText(p.blackMin));
            break;
        case AnalysisKind::Freeze:
            suffix = fmt::format("-freeze-n{}-d{}.json", analysisParamText(p.freezeDb), analysisParamText(p.freezeMin));
            break;
        case AnalysisKind::Scene: suffix = "-scene.scores"; break;
    }
    return store.cachePath(m, "analysis", suffix);
}

bool analysisWantsVideo(const std::vector<AnalysisKind>& kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [](AnalysisKind k) { return k != AnalysisKind::Silence; });
}

// The info log level is needed because blackdetect and freezedetect report their stretches at that
// level.
std::vector<std::string> analysisArgs(const Media& m, const std::vector<AnalysisKind>& kinds, const AnalysisParams& p) {
    auto has = [&](AnalysisKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
    std::vector<std::string> chains, maps;
    // The min() keeps a picture narrower than kAnalysisWidth from being enlarged, and h=-2 keeps
    // its shape with an even height. Black alone at the defaults on stream 0 gives
    // "[0:0]scale=w='min(320,iw)':h=-2:flags=area,blackdetect=d=0.1:pic_th=0.98:pix_th=0.1[v]".
    if (m.Video && analysisWantsVideo(kinds)) {
        // The detectors pass every frame on unchanged, so they sit in one chain after one
        // small scale instead of each on a branch of its own.
        std::string v = fmt::format("[0:{}]scale=w='min({},iw)':h=-2:flags=area", m.Video->Index, kAnalysisWidth);
        if (has(AnalysisKind::Black))
            v += fmt::format(",blackdetect=d={}:pic_th={}:pix_th={}", analysisParamText(p.blackMin), analysisParamText(p.blackRatio),
                             analysisParamText(p.blackPixel));
        if (has(AnalysisKind::Freeze))
            v += fmt::format(",freezedetect=n={}dB:d={}", analysisParamText(p.freezeDb), analysisParamText(p.freezeMin));
        // Every frame's score goes out, so any threshold and any rolling average can be
        // applied later without decoding again.
        if (has(AnalysisKind::Scene))
            v += ",scdet=t=100,metadata=mode=print:key=lavfi.scd.score:file='pipe\\:1':direct=1";
        chains.push_back(v + "[v]");
        maps.insert(maps.end(), {"-map", "[v]"});
    }
    // The file's own times (-copyts), taken off by the reader, as for the filmstrip: ffmpeg
    // would otherwise move them by its guess for some containers.
    std::vector<std::string> a = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-copyts",
                                  "-i",           m.Path,     "-filter_complex", join(chains, ";")};
    a.insert(a.end(), maps.begin(), maps.end());
    // Progress shares standard output with the scene scores; AnalysisLog::stdoutLine tells them
    // apart by how each line begins. The null output drops the frames, as only the reports matter.
    a.insert(a.end(), {"-progress", "pipe:1", "-f", "null", "-"});
    return a;
}

// The score is the length in seconds for silence, black and freeze, and the content score for a
// scene cut, whose start and end are equal.
Json analysisIntervalsJSON(const std::vector<AnalysisInterval>& v) {
    Json out = Json::array();
    for (const auto& i : v) out.push_back(Json{{"start", i.start}, {"end", i.end}, {"score", i.score}});
    return out;
}

namespace {

// The detector lines of standard error as they come (on the child watcher's thread).
class AnalysisErrLines {
public:
    // Chunks can end in the middle of a line, so pending_ carries the rest over to the next call.
    // "detect @ " matches the prefix of both detectors and keeps the rest of the log out of
    // memory.
    void write(std::string_view d) {
        std::lock_guard g(mu_);
        eachLine(pending_, d, [&](std::string_view line) {
            if (line.find("detect @ ") != std::string_view::npos) kept_.emplace_back(line);
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard g(mu_);
        return kept_;
    }

private:
    // Guards both members below, as lines arrive on one thread and are collected on another.
    std::mutex mu_;
    std::string pending_;
    std::vector<std::string> kept_;
};

// Silence from the waveform's own decode (mono samples from the source's start), whose peaks
// are kept as the waveform on the way: the search costs next to nothing on top of it.
Status findSilence(MediaStore& store, const Media& m, const Media& held, const AnalysisParams& p, const Context& ctx,
                   const std::function<void(double)>& progress, std::vector<AnalysisInterval>& out) {
    const Stream& audio = m.Audio.front();
    const int rate = peakSampleRate(audio);
    PeakMeter meter(rate);
    SilenceFinder silence(rate, p.silenceDb, p.silenceMin);
    // Must be set before the decode starts, so that the finder sees every sample the meter does.
    meter.alsoSamples = [&](const int16_t* v, size_t n) { silence.feed(v, n); };
    // The floor avoids a division by zero for a source without a known length: at a rate of 8000
    // the total is then 8 samples.
    const double total = std::max(m.Duration, 0.001) * rate;
    auto st = streamFFmpeg(ctx, *store.tools, waveformArgs(held, held.Audio.front(), rate), [&](std::string_view b) {
        meter.feed(b);
        progress(static_cast<double>(meter.samples()) / total);
    }, {.lowPriority = true});
    // Returning here keeps a decode that broke off from leaving a shortened waveform in the cache.
    if (!st) return st;
    out = silence.finish();
    const std::string peaks = waveformPath(store, m, 0);
    if (!cacheFileExists(peaks)) return platform::writeFileAtomic(peaks, meter.finish());
    return ok();
}

}  // namespace

Status runAnalysisJob(MediaStore& store, const Media& m, const std::vector<AnalysisKind>& kinds,
                      const AnalysisParams& p, const Context& ctx, JobCtl& ctl) {
    auto held = holdSource(m);  // before a slot is taken: a FIFO in its place fails here
    if (!held) return fail(held.error());
    if (!acquireLaneSlot(store, ctx, ctl)) return fail(ctx.err());
    Semaphore::Slot slot(store.laneSem);
    ctl.step("Looking for silence, black, still picture and cuts");

    const bool sound = std::find(kinds.begin(), kinds.end(), AnalysisKind::Silence) != kinds.end() && !m.Audio.empty();
    const bool picture = m.Video && analysisWantsVideo(kinds);
    // A sound decode is a small part of a picture decode's time.
    const double soundShare = !sound ? 0.0 : picture ? 0.1 : 1.0;
    std::vector<AnalysisInterval> silences;
    if (sound) {
        auto st = findSilence(store, m, held->view, p, ctx, [&](double f) { ctl.progress("", f * soundShare); },
                              silences);
        if (!st) return st;
    }

    // The detectors report the file's own times, so the log takes the start time off: with a start
    // of 1.5, black_start:3.5 becomes 2. The duration caps the times and ends a stretch still open
    // when the picture ends.
    AnalysisLog log(m.StartTime, m.Duration);
    if (picture) {
        // Shared with the error sink, so the collector lives as long as the sink does.
        auto err = std::make_shared<AnalysisErrLines>();
        std::string pending;
        auto st = streamFFmpeg(
            ctx, *store.tools, analysisArgs(held->view, kinds, p),
            [&](std::string_view b) {
                eachLine(pending, b, [&](std::string_view line) { log.stdoutLine(line); });
                // With both decodes the sound fills the first tenth, so a picture half done shows
                // 0.1 + 0.9 * 0.5 = 0.55.
                ctl.progress("", soundShare + (1 - soundShare) * log.progress());
            },
            {.errSink = [err](std::string_view d) { err->write(d); }, .lowPriority = true});
        if (!st) return st;
        // Fed only after the run, since the log takes no lock and was being filled from standard
        // output until now.
        for (const auto& line : err->lines()) log.stderrLine(line);
    }

    // A kind with nothing found is written too, as "[]" for intervals, so that the next look does
    // not start another pass.
    for (AnalysisKind k : kinds) {
        std::string text = k == AnalysisKind::Scene     ? sceneScoresText(log.sceneScores())
                           : k == AnalysisKind::Silence ? analysisIntervalsJSON(silences).dump()
                                                        : analysisIntervalsJSON(log.stretches(k)).dump();
        // A failed write ends the job but leaves the files written before it, each of which is
        // complete on its own.
        if (auto w = platform::writeFileAtomic(analysisPath(store, m, k, p), text); !w) return w;
    }
    return ok();
}

// An empty list means searched and nothing found; nullopt makes the handler count the kind as
// missing.
std::optional<std::vector<AnalysisInterval>> readAnalysis(const MediaStore& store, const Media& m, AnalysisKind k,
                                                          const AnalysisParams& p) {
    auto text = readCacheFile(analysisPath(store, m, k, p));
    if (!text) return std::nullopt;
    if (k == AnalysisKind::Scene) {
        std::vector<SceneScore> scores;
        if (!parseSceneScores(*text, scores)) return std::nullopt;
        // With a minimum of 10 and a ratio of 3, a score of 12 among neighbours averaging 5 is
        // dropped, as 12 is below 15; with a ratio of 0 it stays.
        return sceneChanges(scores, p.sceneScore, p.sceneRatio);
    }
    std::vector<AnalysisInterval> out;
    // Broken JSON, an absent key or a value of the wrong type all throw, and the file then counts
    // as missing, so a new pass can replace it.
    try {
        for (const auto& j : nlohmann::json::parse(*text))
            out.push_back({j.at("start").get<double>(), j.at("end").get<double>(), j.at("score").get<double>()});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return out;
}
