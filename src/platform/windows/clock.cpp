#include <ctime>

#include "platform/platform.hpp"

namespace platform {

std::tm localTime(std::time_t t, long* utcOffsetSeconds) {
    std::tm local{};
    localtime_s(&local, &t);
    if (utcOffsetSeconds) {
        std::tm utc{};
        gmtime_s(&utc, &t);
        // Both broken-down times read back as local: their difference is the zone offset.
        utc.tm_isdst = local.tm_isdst;
        *utcOffsetSeconds = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
    }
    return local;
}

}  // namespace platform
