#include "platform/random.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/platform.hpp"
#include "util/strings.hpp"

std::string randomHex(size_t n) {
    std::vector<unsigned char> buf(n);
    // Secrets and names are made from this: nothing is better than a guessable value.
    if (n > 0 && !platform::randomBytes(buf.data(), n)) throw std::runtime_error("the system's random source failed");
    return hexEncode(buf.data(), n);
}
