#pragma once
#include <cstddef>
#include <string>

// 2n lowercase hex digits from n bytes of the system's cryptographic random source.
// A failing random source ends the process at once: tokens and ids must never be guessable.
std::string randomHex(size_t n);
