/*
 * Converts between seconds, frame counts and frame rates held as fractions. Rates come in as text
 * or decimals and leave in lowest terms, which lets isNtsc look at the denominator alone. The
 * conversions round differently and cannot stand in for one another: frameAt rounds down,
 * rescaleFrames up and framesOfSeconds to the nearest frame.
 */
#include "timeline/rational.hpp"

#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "util/strings.hpp"

Rational reduced(Rational r) {
    // The sign moves to the numerator, so later code can test den against positive values.
    if (r.den < 0) {
        r.num = -r.num;
        r.den = -r.den;
    }
    long long g = std::gcd(r.num, r.den);
    if (g > 1) {
        r.num /= g;
        r.den /= g;
    }
    return r;
}

std::optional<Rational> parseRate(std::string_view text) {
    text = trimView(text);
    long long num = 0, den = 1;
    auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        if (!parseInt64(text, num)) return std::nullopt;
    } else if (!parseInt64(text.substr(0, slash), num) || !parseInt64(text.substr(slash + 1), den)) {
        return std::nullopt;
    }
    if (num <= 0 || den <= 0) return std::nullopt;
    return reduced({num, den});
}

Rational rateFromDouble(double fps) {
    if (!(fps > 0) || !std::isfinite(fps)) return {};
    // The NTSC rates are tried before whole numbers and thousandths, so 29.97 gives 30000/1001 and
    // not 2997/100. A rate such as 12.5 falls through to 12500/1000, reduced to 25/2.
    for (long long n : {24000LL, 30000LL, 48000LL, 60000LL, 120000LL})
        if (std::fabs(fps - static_cast<double>(n) / 1001) < 0.0005) return {n, 1001};
    double whole = std::round(fps);
    if (std::fabs(fps - whole) < 0.0005) return {static_cast<long long>(whole), 1};
    return reduced({static_cast<long long>(std::llround(fps * 1000)), 1000});
}

long long frameAt(double seconds, Rational rate) {
    if (!rate.valid() || !(seconds > 0)) return 0;
    // The added 0.001 of a frame absorbs rounded seconds: 0.03336 s at 30000/1001 is frame 0.9998,
    // which must count as 1.
    return static_cast<long long>(std::floor(seconds * static_cast<double>(rate.num) / static_cast<double>(rate.den) + 0.001));
}

double secondsOf(long long frames, Rational rate) {
    return rate.valid() ? static_cast<double>(frames) * static_cast<double>(rate.den) / static_cast<double>(rate.num) : 0;
}

long long rescaleFrames(long long frames, Rational from, Rational to) {
    if (from == to) return frames;
    // frames * from.den / from.num seconds, times to.num / to.den, rounded up; exact in 128 bits.
    __int128 n = static_cast<__int128>(frames) * from.den * to.num;
    __int128 d = static_cast<__int128>(from.num) * to.den;
    __int128 q = n / d;
    // Division truncates toward zero, so only a positive remainder needs the step up. Frame 10 at
    // 24 is 12.5 at 30 and becomes 13; 12 would read back as frame 9.
    if (n % d > 0) q++;
    return static_cast<long long>(q);
}

int nominalFps(Rational rate) {
    if (!rate.valid()) return 0;
    return static_cast<int>((rate.num + rate.den - 1) / rate.den);
}

bool isNtsc(Rational rate) { return rate.den == 1001; }

std::string fcpTime(long long frames, Rational rate) {
    if (frames == 0) return "0s";
    Rational t = reduced({frames * rate.den, rate.num});
    if (t.den == 1) return fmt::format("{}s", t.num);
    // FCPXML prefers the rate's own denominator: 1001/30000s rather than 1001/30000 reduced.
    if (rate.num % t.den == 0) {
        // Thirty frames at 30000/1001 reduce to 1001/1000; k is 30, giving 30030/30000s.
        long long k = rate.num / t.den;
        return fmt::format("{}/{}s", t.num * k, rate.num);
    }
    return fmt::format("{}/{}s", t.num, t.den);
}

std::optional<Rational> parseFcpTime(std::string_view text) {
    text = trimView(text);
    if (!text.ends_with('s')) return std::nullopt;
    text.remove_suffix(1);
    auto slash = text.find('/');
    long long num = 0, den = 1;
    if (slash != std::string_view::npos) {
        if (!parseInt64(text.substr(0, slash), num) || !parseInt64(text.substr(slash + 1), den) || den <= 0)
            return std::nullopt;
        return reduced({num, den});
    }
    if (parseInt64(text, num)) return Rational{num, 1};
    double v = 0;
    if (!parseDouble(text, v)) return std::nullopt;
    return reduced({static_cast<long long>(std::llround(v * 1000000)), 1000000});
}

long long framesOfSeconds(Rational seconds, Rational rate) {
    __int128 n = static_cast<__int128>(seconds.num) * rate.num;
    __int128 d = static_cast<__int128>(seconds.den) * rate.den;
    if (d == 0) return 0;
    // nearest, halves away from zero
    __int128 q = (2 * n + (n >= 0 ? d : -d)) / (2 * d);
    return static_cast<long long>(q);
}
