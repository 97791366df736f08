#pragma once
// Exact frame arithmetic: frame rates as fractions, times as whole frames.
#include <optional>
#include <string>
#include <string_view>

#include "timeline/model.hpp"

// "30000/1001", "25", "25/1" -> the rate in lowest terms; nullopt for anything else.
std::optional<Rational> parseRate(std::string_view text);
// A rate written as a decimal (29.97, 23.976023976...): the NTSC fraction it stands for,
// a whole number, or the closest thousandth.
Rational rateFromDouble(double fps);
Rational reduced(Rational r);

// The frame shown at `seconds` (the page's rule: a hair before a frame start counts as it).
long long frameAt(double seconds, Rational rate);
double secondsOf(long long frames, Rational rate);
// The first frame of rate `to` that starts at or after frame `frames` of rate `from`
// starts: read back at `from` with frameAt, it gives `frames` again whenever `to` >= `from`.
long long rescaleFrames(long long frames, Rational from, Rational to);

// 24000/1001 -> 24, 25 -> 25, 30000/1001 -> 30: the frames a timecode second counts.
int nominalFps(Rational rate);
bool isNtsc(Rational rate);

// `frames` of `rate` as FCPXML time: "1001/30000s", "5s", "0s".
std::string fcpTime(long long frames, Rational rate);
// An FCPXML time ("1001/30000s", "5s", "3.5s") as a fraction of seconds.
std::optional<Rational> parseFcpTime(std::string_view text);
// seconds (as a fraction) -> the nearest whole frame of `rate`.
long long framesOfSeconds(Rational seconds, Rational rate);
