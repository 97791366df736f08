#include "platform/random.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/platform.hpp"
#include "util/strings.hpp"

std::string randomHex(size_t n) {
    std::vector<unsigned char> buf(n);
    if (n > 0 && !platform::randomBytes(buf.data(), n)) {
        std::fputs("FATAL: the system's random source failed\n", stderr);
        std::abort();
    }
    return hexEncode(buf.data(), n);
}
