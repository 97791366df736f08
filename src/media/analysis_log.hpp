#pragma once
// Reading what the analysis runs of ffmpeg tell: the detector filters' lines on standard error
// (blackdetect, freezedetect) and, on standard output, the scene score of every frame (scdet
// through a metadata printer) mixed with the -progress blocks; and finding silence in the
// waveform's samples. Pure: fed text and samples, it knows nothing of processes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class AnalysisKind { Silence, Black, Freeze, Scene };
inline constexpr AnalysisKind kAnalysisKinds[] = {AnalysisKind::Silence, AnalysisKind::Black, AnalysisKind::Freeze,
                                                  AnalysisKind::Scene};
std::string_view analysisKindText(AnalysisKind k);
// False for a name that is no kind.
bool parseAnalysisKind(std::string_view text, AnalysisKind& out);

// A stretch (or, for a scene change, an instant: end == start) in seconds from the source's
// start. A stretch's score is its length; a scene change's its content score (0..100).
struct AnalysisInterval {
    double start = 0;
    double end = 0;
    double score = 0;
    bool operator==(const AnalysisInterval&) const = default;
};

struct SceneScore {
    double time = 0;  // seconds from the source's start
    float score = 0;  // scdet's 0..100
    bool operator==(const SceneScore&) const = default;
};

// Times in the log are the file's own (-copyts); `startTime` is taken off them, and stretches
// still open when the log ends (a silence or freeze running to the end) close at `duration`.
class AnalysisLog {
public:
    AnalysisLog(double startTime, double duration) : start_(startTime), duration_(duration) {}

    // One complete line of standard error; lines of other filters and of ffmpeg are ignored.
    void stderrLine(std::string_view line);
    // One complete line of standard output.
    void stdoutLine(std::string_view line);

    // The share of the source read so far, 0..1.
    double progress() const { return progress_; }
    // The closed stretches of a detector kind, in order; the scene changes for Scene are not
    // here but in sceneScores().
    std::vector<AnalysisInterval> stretches(AnalysisKind k) const;
    const std::vector<SceneScore>& sceneScores() const { return scores_; }

private:
    struct Open {
        bool open = false;
        double start = 0;
    };
    double onTimeline(double fileTime) const;
    void openAt(AnalysisKind k, double fileTime);
    void closeAt(AnalysisKind k, double fileTime);
    void noteTime(double timelineTime);

    double start_, duration_;
    double progress_ = 0;
    Open open_[3];
    std::vector<AnalysisInterval> done_[3];
    std::vector<SceneScore> scores_;
    bool haveFrameTime_ = false;
    double frameTime_ = 0;  // the time of the frame whose score comes next
};

// Silence in mono 16-bit samples at `rate` whose first sample is the source's start: every run
// of samples quieter than `noiseDb` (dBFS) lasting at least `minSeconds`, from its first quiet
// sample to the first loud one (as ffmpeg's silencedetect reports it). A run still going at
// the end closes there.
class SilenceFinder {
public:
    SilenceFinder(int rate, double noiseDb, double minSeconds);
    void feed(const int16_t* v, size_t n);
    std::vector<AnalysisInterval> finish() const;

private:
    static constexpr size_t kSilenceBlock = 64;
    void close(long long end);
    long long rate_, minRun_;
    int limit_;               // a sample quieter than this is silent
    long long pos_ = 0;       // samples seen
    long long lastLoud_ = -1;  // the last sample at or above the limit
    std::vector<AnalysisInterval> found_;
};

// Scene changes from the per-frame scores: a frame whose score reaches `minScore`, and with
// `ratio` > 0 also `ratio` times the mean score of the frames within half a second around it
// (so a cut stands out from steady motion, which scores high all along).
std::vector<AnalysisInterval> sceneChanges(const std::vector<SceneScore>& scores, double minScore, double ratio);

// The scores as text lines ("time score") for the cache, and back; nullopt-like false on a
// damaged text.
std::string sceneScoresText(const std::vector<SceneScore>& scores);
bool parseSceneScores(std::string_view text, std::vector<SceneScore>& out);
