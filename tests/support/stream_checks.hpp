#pragma once
// Looks at an output's streams with ffmpeg and ffprobe, for export tests.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// The MD5 of the output's video packets as stored (a stream copy hashed), or "failed: …".
std::string videoPacketHash(const std::string& path);

// What ffmpeg writes to standard error (its last 16 KiB) when run with `args`.
std::string ffmpegReport(const std::vector<std::string>& args);

// ffprobe with `args` and "-of json" on `path`, decoded; {"error": …} when it fails.
nlohmann::json ffprobeJSON(const std::vector<std::string>& args, const std::string& path);

}  // namespace testing_support
