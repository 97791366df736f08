// libFuzzer target: what ffmpeg prints, read the way the program reads it: progress blocks
// (one line at a time, as runFFmpeg feeds them) and the encoder and filter listings.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffmpeg/tools.hpp"
#include "util/strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    ProgressParser p;
    for (auto& line : split(text, "\n")) {
        bool block = p.feed(line);
        // A report must always be a usable number for the job's fraction.
        if (block && (!std::isfinite(p.outTime()) || p.outTime() < 0)) std::abort();
    }

    for (auto& name : parseEncoderList(text))
        if (name.empty() || name.find_first_of(" \t\n") != std::string::npos) std::abort();
    for (auto& name : parseFilterList(text))
        if (name.empty() || name.find_first_of(" \t\n") != std::string::npos) std::abort();
    return 0;
}
