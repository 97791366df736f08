#pragma once
// Finding the dull parts of a source: silence, black picture, frozen picture and scene
// changes, in one job that decodes each stream once (the picture brought to a low size
// before the detectors), kept in the cache folder per kind and threshold.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "jobs/jobs.hpp"
#include "media/analysis_log.hpp"
#include "media/media.hpp"
#include "util/json_fwd.hpp"

class JobCtl;
class MediaStore;

inline constexpr JobKind kAnalysisKind = JobKind::Analysis;
// The width the picture is brought down to before the detectors see it.
inline constexpr int kAnalysisWidth = 320;

// Thresholds, as the query names them.
struct AnalysisParams {
    double silenceDb = -35;  // silenceDb: loudness below which sound counts as silence (dBFS)
    double silenceMin = 0.5;  // silenceMin: shortest silence (s)
    double blackRatio = 0.98;  // blackRatio: share of a picture's pixels that must be dark
    double blackPixel = 0.10;  // blackPixel: a pixel's brightness below which it is dark (0..1)
    double blackMin = 0.1;  // blackMin: shortest black stretch (s)
    double freezeDb = -60;  // freezeDb: change between frames below which the picture stands still (dB)
    double freezeMin = 1;  // freezeMin: shortest frozen stretch (s)
    double sceneScore = 10;  // sceneScore: content change (0..100) a cut must reach
    double sceneRatio = 0;  // sceneRatio: with > 0, also that many times the rolling average around it
};

struct AnalysisRequest {
    std::vector<AnalysisKind> kinds;  // in the order of kAnalysisKinds, each once
    AnalysisParams params;
    bool cachedOnly = false;  // "cached=1": what is found already, never a new pass
};

// The query of GET /api/analysis/{id}: "kinds" (a comma list, all four when absent), the
// thresholds above and "cached" (1 or 0). The error text says which parameter is wrong and why.
Result<AnalysisRequest> parseAnalysisQuery(const std::multimap<std::string, std::string>& query);

// Whether the source has the stream a kind reads.
bool analysisKindFits(const Media& m, AnalysisKind k);

// Cache file of one kind's result at the given thresholds (scene scores, kept for every
// frame, do not depend on them).
std::string analysisPath(const MediaStore& store, const Media& m, AnalysisKind k, const AnalysisParams& p);

// Whether any of `kinds` looks at the picture.
bool analysisWantsVideo(const std::vector<AnalysisKind>& kinds);
// The ffmpeg arguments of the one run finding the picture's kinds among `kinds` (the source
// must have video): detector lines on standard error, scene scores and progress on standard
// output. Silence is found in the waveform's decode instead.
std::vector<std::string> analysisArgs(const Media& m, const std::vector<AnalysisKind>& kinds, const AnalysisParams& p);

// Runs the pass for `kinds` (a decode of the sound for silence, which also leaves the waveform
// of the first audio stream, and one of the picture for the rest) and writes each kind's
// cache file; none on failure.
Status runAnalysisJob(MediaStore& store, const Media& m, const std::vector<AnalysisKind>& kinds,
                      const AnalysisParams& p, const Context& ctx, JobCtl& ctl);

// [{"start", "end", "score"}], as replied and cached.
Json analysisIntervalsJSON(const std::vector<AnalysisInterval>& v);

// One kind's result from its cache file at the thresholds; nullopt when missing or unreadable.
std::optional<std::vector<AnalysisInterval>> readAnalysis(const MediaStore& store, const Media& m, AnalysisKind k,
                                                          const AnalysisParams& p);
