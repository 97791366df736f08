#pragma once
// Reading SRT caption files from disk.
#include <string>
#include <vector>

#include "captions/srt.hpp"
#include "util/error.hpp"

// Reads, decodes and parses a caption file; errors are texts for the user.
Result<std::vector<Cue>> loadSRT(const std::string& path);
