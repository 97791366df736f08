#pragma once
// The POSIX files' one way to read an environment variable ("" when unset).
#include <cstdlib>
#include <string>

namespace platform::posix {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace platform::posix
