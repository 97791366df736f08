#pragma once
// A clip of an export for tests that build export arguments without a request.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "export/records.hpp"

namespace testing_support {

// What every long ffmpeg run of an export begins with.
inline const std::string exportHead = "-hide_banner -nostdin -y -loglevel error -progress pipe:1 -nostats";

inline clipJob clip(std::shared_ptr<const Media> m, double in, double out, std::vector<Cue> cues = {}) {
    clipJob c;
    c.m = std::move(m);
    c.in = in;
    c.out = out;
    c.cues = std::move(cues);
    return c;
}

}  // namespace testing_support
