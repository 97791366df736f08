#include "media/frame_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

long long FrameIndex::count() const {
    long long n = 0;
    for (auto& [c, d] : runs) n += c;
    return n;
}

double FrameIndex::timeOf(long long k) const {
    double offset = 0;
    for (auto& [c, d] : runs) {
        if (k <= c) {
            offset += static_cast<double>(k) * d;
            k = 0;
            break;
        }
        offset += static_cast<double>(c) * d;
        k -= c;
    }
    if (tick > 0) {
        // Time bases are 1/N: dividing by N keeps times such as 83.48 exactly as written.
        const double per = std::round(1 / tick);
        if (per > 0 && std::fabs(per * tick - 1) < 1e-9) offset = std::floor(offset * per + 0.5 + 1e-6) / per;
        else offset = std::floor(offset / tick + 0.5 + 1e-6) * tick;
    }
    return start + offset;
}

double FrameIndex::end() const { return timeOf(count()); }

long long FrameIndex::indexAt(double t) const {
    long long lo = 0, hi = count();  // the answer lies in [lo, hi)
    if (hi == 0) return 0;
    while (hi - lo > 1) {
        long long mid = lo + (hi - lo) / 2;
        if (timeOf(mid) <= t + 1e-6) lo = mid;
        else hi = mid;
    }
    return lo;
}

long long FrameIndex::countIn(double from, double to) const {
    if (!(to > from)) return 0;
    // First frames starting at or after each bound.
    auto firstAtOrAfter = [this](double t) {
        long long lo = 0, hi = count();
        while (lo < hi) {
            long long mid = lo + (hi - lo) / 2;
            if (timeOf(mid) < t - 1e-6) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    };
    return firstAtOrAfter(to) - firstAtOrAfter(from);
}

namespace {

// Predicted points may lie up to half a tick early or just under half a tick late: rounding
// half up (as ffmpeg rounds its time stamps) still gives the exact one.
constexpr double kEarlyTicks = 0.5;
constexpr double kLateTicks = 0.49;

}  // namespace

std::optional<FrameIndex> buildFrameIndex(std::vector<FramePacket> packets, double tickSeconds, double startTime) {
    if (packets.empty() || !(tickSeconds > 0)) return std::nullopt;
    std::sort(packets.begin(), packets.end(), [](auto& a, auto& b) { return a.pts < b.pts; });
    packets.erase(std::unique(packets.begin(), packets.end(), [](auto& a, auto& b) { return a.pts == b.pts; }),
                  packets.end());
    // Frame boundaries in ticks from the first frame: each start, then the last frame's end.
    const long long first = packets.front().pts;
    std::vector<double> at;
    at.reserve(packets.size() + 1);
    for (auto& p : packets) at.push_back(static_cast<double>(p.pts - first));
    long long lastLen = packets.back().duration;
    if (lastLen <= 0) lastLen = packets.size() > 1 ? packets.back().pts - packets[packets.size() - 2].pts : 0;
    at.push_back(at.back() + static_cast<double>(std::max(0LL, lastLen)));
    if (lastLen <= 0) at.pop_back();  // a lone frame of unknown length: no run at all

    FrameIndex f;
    f.start = static_cast<double>(first) * tickSeconds - startTime;
    f.tick = tickSeconds;
    double from = 0;  // the predicted start of the current run, in ticks
    size_t j = 0;     // its first frame
    while (j + 1 < at.size()) {
        double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
        size_t k = 1;
        for (; j + k < at.size(); k++) {
            double nlo = std::max(lo, (at[j + k] - kEarlyTicks - from) / static_cast<double>(k));
            double nhi = std::min(hi, (at[j + k] + kLateTicks - from) / static_cast<double>(k));
            if (nlo > nhi) break;
            lo = nlo;
            hi = nhi;
        }
        const size_t c = k - 1;
        // Aimed at the run's last point, so the next run starts (almost) exactly.
        double d = std::clamp((at[j + c] - from) / static_cast<double>(c), lo, hi);
        f.runs.emplace_back(static_cast<long long>(c), d * tickSeconds);
        from += d * static_cast<double>(c);
        j += c;
    }
    return f;
}

Json frameIndexJSON(const FrameIndex& f) {
    Json runs = Json::array();
    for (auto& [c, d] : f.runs) runs.push_back(Json::array({c, d}));
    return Json{{"start", f.start}, {"tick", f.tick}, {"runs", std::move(runs)}};
}
