#include "media/analysis_log.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/strings.hpp"

std::string_view analysisKindText(AnalysisKind k) {
    switch (k) {
        case AnalysisKind::Silence: return "silence";
        case AnalysisKind::Black: return "black";
        case AnalysisKind::Freeze: return "freeze";
        case AnalysisKind::Scene: return "scene";
    }
    return "";
}

bool parseAnalysisKind(std::string_view text, AnalysisKind& out) {
    for (AnalysisKind k : kAnalysisKinds)
        if (analysisKindText(k) == text) {
            out = k;
            return true;
        }
    return false;
}

namespace {

// The number right after `key` in `text` (spaces allowed between); false when the key is
// missing or no number follows (ffmpeg writes "NOPTS" for a frame without a time).
bool analysisNumberAfter(std::string_view text, std::string_view key, double& out) {
    auto at = text.find(key);
    if (at == std::string_view::npos) return false;
    std::string_view rest = text.substr(at + key.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find_first_of(" |\r");
    return parseDouble(rest.substr(0, end), out);
}

// "[blackdetect @ 0x55c0] black_start:1 ..." -> "blackdetect" and the text after "] ".
bool splitAnalysisLogLine(std::string_view line, std::string_view& filter, std::string_view& message) {
    if (line.empty() || line.front() != '[') return false;
    auto close = line.find("] ");
    auto at = line.find(" @ ");
    if (close == std::string_view::npos || at == std::string_view::npos || at > close) return false;
    filter = line.substr(1, at - 1);
    message = line.substr(close + 2);
    return true;
}

size_t detectorSlot(AnalysisKind k) { return static_cast<size_t>(k); }

double analysisMicros(double t) { return std::round(t * 1e6) / 1e6; }

}  // namespace

double AnalysisLog::onTimeline(double fileTime) const {
    double t = std::max(0.0, fileTime - start_);
    if (duration_ > 0) t = std::min(t, duration_);
    return analysisMicros(t);
}

void AnalysisLog::openAt(AnalysisKind k, double fileTime) {
    Open& o = open_[detectorSlot(k)];
    // A second start without an end in between keeps the first: the stretch began there.
    if (o.open) return;
    o = {true, onTimeline(fileTime)};
}

void AnalysisLog::closeAt(AnalysisKind k, double fileTime) {
    Open& o = open_[detectorSlot(k)];
    if (!o.open) return;
    double end = std::max(o.start, onTimeline(fileTime));
    done_[detectorSlot(k)].push_back({o.start, end, analysisMicros(end - o.start)});
    o.open = false;
}

void AnalysisLog::noteTime(double t) {
    if (duration_ > 0) progress_ = std::clamp(std::max(progress_, t / duration_), 0.0, 1.0);
}

void AnalysisLog::stderrLine(std::string_view line) {
    std::string_view filter, msg;
    if (!splitAnalysisLogLine(trimView(line), filter, msg)) return;
    double t = 0;
    if (filter == "blackdetect") {
        double e = 0;
        // One line holds the whole stretch.
        if (analysisNumberAfter(msg, "black_start:", t) && analysisNumberAfter(msg, "black_end:", e)) {
            openAt(AnalysisKind::Black, t);
            closeAt(AnalysisKind::Black, e);
        }
    } else if (filter == "freezedetect") {
        if (analysisNumberAfter(msg, "freeze_start:", t)) openAt(AnalysisKind::Freeze, t);
        else if (analysisNumberAfter(msg, "freeze_end:", t)) closeAt(AnalysisKind::Freeze, t);
    }
}

void AnalysisLog::stdoutLine(std::string_view line) {
    line = trimView(line);
    double v = 0;
    if (startsWith(line, "frame:")) {
        haveFrameTime_ = analysisNumberAfter(line, "pts_time:", v);
        if (haveFrameTime_) {
            frameTime_ = onTimeline(v);
            noteTime(frameTime_);
        }
    } else if (startsWith(line, "lavfi.scd.score=")) {
        if (haveFrameTime_ && parseDouble(line.substr(16), v))
            scores_.push_back({frameTime_, static_cast<float>(v)});
        haveFrameTime_ = false;
    } else if (startsWith(line, "out_time_us=")) {
        // Microseconds written since the run began, whatever the file's own clock.
        if (parseDouble(line.substr(12), v)) noteTime(v / 1e6);
    }
}

std::vector<AnalysisInterval> AnalysisLog::stretches(AnalysisKind k) const {
    if (k == AnalysisKind::Scene) return {};
    auto out = done_[detectorSlot(k)];
    const Open& o = open_[detectorSlot(k)];
    if (o.open) {
        double end = std::max(o.start, duration_);
        out.push_back({o.start, end, analysisMicros(end - o.start)});
    }
    return out;
}

SilenceFinder::SilenceFinder(int rate, double noiseDb, double minSeconds)
    : rate_(std::max(rate, 1)),
      minRun_(std::max<long long>(1, std::llround(minSeconds * rate_))),
      limit_(static_cast<int>(std::lround(std::pow(10.0, noiseDb / 20) * 32768))) {}

// The quiet run since the last loud sample, ending at `end` (a loud sample or the end so far),
// counts when it is long enough.
void SilenceFinder::close(long long end) {
    const long long start = lastLoud_ + 1;
    if (end - start >= minRun_) {
        double a = analysisMicros(static_cast<double>(start) / rate_);
        double b = analysisMicros(static_cast<double>(end) / rate_);
        found_.push_back({a, b, analysisMicros(b - a)});
    }
}

void SilenceFinder::feed(const int16_t* v, size_t n) {
    // Whole blocks at a time: only a block with a loud sample is looked into, and only at its
    // first and last loud sample, since a quiet run inside one block is shorter than the least
    // silence. Loud sound is quiet at every zero crossing, which a sample by sample walk pays for.
    const size_t block = minRun_ >= static_cast<long long>(kSilenceBlock) ? kSilenceBlock : 1;
    const auto loud = [this](int16_t x) { return (x < 0 ? -static_cast<int>(x) : x) >= limit_; };
    size_t i = 0;
    for (; i + block <= n; i += block) {
        int16_t lo = v[i], hi = v[i];
        for (size_t k = 1; k < block; k++) {
            lo = std::min(lo, v[i + k]);
            hi = std::max(hi, v[i + k]);
        }
        if (hi < limit_ && lo > -limit_) continue;
        size_t first = i, last = i + block - 1;
        while (!loud(v[first])) first++;
        while (!loud(v[last])) last--;
        close(pos_ + static_cast<long long>(first));
        lastLoud_ = pos_ + static_cast<long long>(last);
    }
    for (; i < n; i++) {
        if (!loud(v[i])) continue;
        close(pos_ + static_cast<long long>(i));
        lastLoud_ = pos_ + static_cast<long long>(i);
    }
    pos_ += static_cast<long long>(n);
}

std::vector<AnalysisInterval> SilenceFinder::finish() const {
    SilenceFinder last = *this;
    last.close(pos_);
    return last.found_;
}

std::vector<AnalysisInterval> sceneChanges(const std::vector<SceneScore>& scores, double minScore, double ratio) {
    constexpr double halfWindow = 0.5;
    std::vector<AnalysisInterval> out;
    size_t lo = 0, hi = 0;  // the frames within the window: [lo, hi)
    double sum = 0;
    for (size_t i = 0; i < scores.size(); i++) {
        const double t = scores[i].time;
        while (hi < scores.size() && scores[hi].time <= t + halfWindow) sum += scores[hi++].score;
        while (lo < hi && scores[lo].time < t - halfWindow) sum -= scores[lo++].score;
        const double s = scores[i].score;
        if (s < minScore) continue;
        if (ratio > 0) {
            const size_t others = hi - lo - 1;
            const double mean = others > 0 ? (sum - s) / static_cast<double>(others) : 0;
            if (s < ratio * mean) continue;
        }
        out.push_back({t, t, std::round(s * 1000) / 1000});
    }
    return out;
}

std::string sceneScoresText(const std::vector<SceneScore>& scores) {
    std::string out;
    out.reserve(scores.size() * 18);
    for (const auto& s : scores) fmt::format_to(std::back_inserter(out), "{:.6f} {:.3f}\n", s.time, s.score);
    return out;
}

bool parseSceneScores(std::string_view text, std::vector<SceneScore>& out) {
    out.clear();
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) return false;  // a cut-off file
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        auto sp = line.find(' ');
        double t = 0, s = 0;
        if (sp == std::string_view::npos || !parseDouble(line.substr(0, sp), t) || !parseDouble(line.substr(sp + 1), s))
            return false;
        out.push_back({t, static_cast<float>(s)});
    }
    return true;
}
