#pragma once
// Reading SRT caption files from disk.
#include <cstdint>
#include <string>
#include <vector>

#include "captions/srt_text.hpp"
#include "util/error.hpp"

constexpr std::uintmax_t maxCaptionFileSize = 20 * 1024 * 1024;

// Reads, decodes and parses a caption file; errors are texts for the user.
Result<std::vector<Cue>> loadSRT(const std::string& path);
