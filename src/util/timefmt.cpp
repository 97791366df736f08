/*
 * Formats times for ffmpeg and as RFC 3339 text. rfc3339 splits a time point into whole seconds
 * and a fraction, and gets the calendar fields and zone offset from localCalendar.
 */
#include "util/timefmt.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

std::string ffTime(double seconds) { return fmt::format("{:.6f}", seconds); }

long long unixNanos(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

namespace {
// Counts the fields as seconds since 1970 without regard to zone, so two results for the same
// moment differ by the offset. tm counts years from 1900 and months from 0.
long long civilSeconds(const std::tm& tm) {
    using namespace std::chrono;
    const sys_days day = year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday;
    return day.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}
}  // namespace

std::tm localCalendar(std::time_t t, long* utcOffsetSeconds) {
    std::tm local = fmt::localtime(t);
    // The same moment as local and as UTC calendar fields: their difference is the zone offset.
    if (utcOffsetSeconds) *utcOffsetSeconds = static_cast<long>(civilSeconds(local) - civilSeconds(fmt::gmtime(t)));
    return local;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    long long ns = unixNanos(t);
    long long secs = ns / 1000000000;
    long long frac = ns % 1000000000;
    // Division truncates towards zero, so times before 1970 need a borrow: -1 ns becomes second -1
    // with fraction 999999999.
    if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    long offset = 0;
    std::tm local = localCalendar(tt, &offset);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (frac) {
        // Padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000", then "05".
        std::string f = fmt::format("{:09}", frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    if (offset == 0) {
        out += "Z";
    } else {
        char sign = offset < 0 ? '-' : '+';
        // The sign is written apart, so the parts come from the absolute value: -12600 gives
        // "-03:30".
        long a = offset < 0 ? -offset : offset;
        out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
    }
    return out;
}
