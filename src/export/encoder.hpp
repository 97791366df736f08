#pragma once
// One quality number and three speeds, translated into each encoder family's own options.
#include <string>
#include <vector>

#include "ffmpeg/codecs.hpp"

struct EncoderSettings {
    std::vector<std::string> args;  // starts with "-c:v" and the encoder name
    std::string pixFmt;             // what the encoder is fed
};

// `speed` "fast" or "slow" picks those settings; anything else the middle one.
EncoderSettings videoEncoderArgs(int quality, const std::string& speed, const Codec& codec);
