#pragma once
#include <chrono>
#include <ctime>
#include <string>

// Every time handed to ffmpeg: fixed point, six decimals (12.5 -> "12.500000").
std::string ffTime(double seconds);

// RFC 3339 in local time with fractional seconds (trailing zeros dropped) and zone offset.
std::string rfc3339(std::chrono::system_clock::time_point t);
// Local calendar time of `t`, and the zone's offset from UTC in seconds at that moment.
std::tm localCalendar(std::time_t t, long* utcOffsetSeconds = nullptr);
// Nanoseconds since the Unix epoch.
long long unixNanos(std::chrono::system_clock::time_point t);
