#pragma once
// A source's video frames in presentation order, kept compact: the first frame's time and runs
// of frames of equal length. A constant-rate file of any length is one run; a variable-rate
// one gets a run per change of rate. Times are seconds from the source's start, as keyframes.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

struct FrameIndex {
    double start = 0;  // the first frame's time
    // Each frame's exact time is start plus a whole number of ticks (the stream's time base);
    // the run times below may be off by less than half a tick, and rounding restores them.
    double tick = 0;
    std::vector<std::pair<long long, double>> runs;  // (frame count, seconds per frame)

    long long count() const;
    double end() const;  // where the last frame ends
    // Frame k's time, k from 0 to count() (count() gives end()).
    double timeOf(long long k) const;
    // The frame shown at t: the last one starting at or before t (within a microsecond);
    // 0 before the first.
    long long indexAt(double t) const;
    // How many frames start in [from, to).
    long long countIn(double from, double to) const;
};

// One video packet as the scan reads it, in stream ticks.
struct FramePacket {
    long long pts = 0;
    long long duration = 0;
};

// The index of `packets` (any order; repeats of a time count once) whose ticks are
// `tickSeconds` long, shifted by the source's start time. Nothing without packets.
std::optional<FrameIndex> buildFrameIndex(std::vector<FramePacket> packets, double tickSeconds, double startTime);

// {"start": s, "tick": t, "runs": [[count, duration], ...]}
Json frameIndexJSON(const FrameIndex& f);
