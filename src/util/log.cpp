/*
 * Stamps each message with the local time and writes it to stderr.
 */
#include "util/log.hpp"

#include "util/timefmt.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

void logRaw(const std::string& message) {
    static std::mutex mu;
    std::time_t now = std::time(nullptr);
    std::tm local = localCalendar(now);
    std::string line = fmt::format("{:02}:{:02}:{:02} {}\n", local.tm_hour, local.tm_min, local.tm_sec, message);
    // Covers write and flush together, so lines from different threads cannot mix; formatting is
    // done before locking.
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void logFormatted(fmt::string_view f, fmt::format_args args) { logRaw(fmt::vformat(f, args)); }
