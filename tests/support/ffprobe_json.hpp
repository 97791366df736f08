#pragma once
// ffprobe's view of an output, for tests that check what an export wrote.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// Format and streams as JSON ({"error": text} when ffprobe fails); `extra` goes before the path.
nlohmann::json ffprobe(const std::string& path, std::vector<std::string> extra = {});
// The first stream of `type` ("video", "audio", …), or null.
nlohmann::json streamOf(const nlohmann::json& probe, const std::string& type);
// The format's duration in seconds.
double durationOf(const nlohmann::json& probe);

}  // namespace testing_support
