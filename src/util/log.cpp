#include "util/log.hpp"

#include "platform/platform.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

void logRaw(const std::string& message) {
    static std::mutex mu;
    std::time_t now = std::time(nullptr);
    std::tm local = platform::localTime(now);
    std::string line = fmt::format("{:02}:{:02}:{:02} {}\n", local.tm_hour, local.tm_min, local.tm_sec, message);
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
