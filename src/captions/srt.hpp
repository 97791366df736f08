#pragma once
// SRT caption files: their bytes into cues (no file access).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "captions/srt_text.hpp"
#include "util/error.hpp"

constexpr std::uintmax_t maxCaptionFileSize = 20 * 1024 * 1024;

// Decodes and parses the bytes of the caption file called `name`; errors are texts for the user.
Result<std::vector<Cue>> parseSRTFile(std::string_view bytes, std::string_view name);
