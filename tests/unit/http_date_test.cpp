// HTTP dates as conditional requests carry them: only IMF-fixdate, and only dates a time
// point can hold (a far-future date once overflowed into the past).
#include <gtest/gtest.h>

#include <chrono>

#include "http/http.hpp"

using namespace std::chrono;

TEST(HttpDate, ParsesWhatItPrintsAndRefusesTheRest) {
    const sys_seconds known = sys_days{year{1994} / November / 6} + hours{8} + minutes{49} + seconds{37};
    EXPECT_EQ(http::httpDate(known), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), known);
    for (auto t : {sys_seconds{}, known, sys_seconds{sys_days{year{2261} / December / 31}}, sys_seconds{sys_days{year{1700} / March / 1}}})
        EXPECT_EQ(http::parseHttpDate(http::httpDate(t)), t) << http::httpDate(t);

    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                            "Sun, 06 Nov 19x4 08:49:37 GMT", "Sun, 06 Nov 3988 08:49:37 GMT", "Sun, 06 Nov 1600 08:49:37 GMT"})
        EXPECT_EQ(http::parseHttpDate(bad), std::nullopt) << bad;
}
