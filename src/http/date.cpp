/*
 * Turns time points into HTTP date text and back without the C library's calendar functions. Both
 * directions count days from 1970-01-01 in 400-year eras of 146097 days, with years that start in
 * March, so that the leap day falls last. parseHttpDate returns nothing for text it refuses.
 */
#include <ctime>

#include <fmt/format.h>

#include "http/http.hpp"

namespace http {

static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 for a civil date (proleptic Gregorian), avoiding timegm portability gaps.
static long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the previous year. 1994-11-06 gives era 4,
    // yoe 394, doy 250 and doe 144155, hence day 9075.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Rounds down before 1970 too, which keeps rem within 0 to 86399: second -1 is day -1 at
    // 23:59:59.
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rem = secs - days * 86400;
    // civil from days
    long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    // Adding 11 keeps the sum positive for days before 1970; day 0 gives 11 % 7 = 4, "Thu".
    int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wday], d, kMonths[m - 1], y, rem / 3600,
                       (rem % 3600) / 60, rem % 60);
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s) {
    // IMF-fixdate only: "Sun, 06 Nov 1994 08:49:37 GMT" — what browsers send back.
    if (s.size() != 29 || s.substr(25) != " GMT") return std::nullopt;
    // Takes digits only, so a sign or a space in a number's place fails the parse.
    auto num = [&](size_t pos, size_t len, int& out) {
        out = 0;
        for (size_t i = pos; i < pos + len; i++) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int d, y, hh, mm, ss;
    if (!num(5, 2, d) || !num(12, 4, y) || !num(17, 2, hh) || !num(20, 2, mm) || !num(23, 2, ss)) return std::nullopt;
    int mon = -1;
    for (int i = 0; i < 12; i++)
        if (s.substr(8, 3) == kMonths[i]) mon = i + 1;
    // Second 60, a leap second, passes and becomes the first second of the next minute.
    if (mon < 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    // Nanosecond time points span 1677 to 2262; a date outside would overflow.
    if (y < 1678 || y > 2261) return std::nullopt;
    long long secs = daysFromCivil(y, static_cast<unsigned>(mon), static_cast<unsigned>(d)) * 86400 + hh * 3600 + mm * 60 + ss;
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

}  // namespace http
