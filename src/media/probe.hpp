#pragma once
#include <optional>
// Turning a file into a Media record: ffprobe's JSON answer plus the derived values the rest
// of the program relies on (identifier, display size, frame rate, main video stream).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "media/media.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

// 12 lowercase hex digits: the first 6 bytes of SHA-1 of the absolute path's UTF-8 bytes.
std::string mediaID(std::string_view absPath);

// Lenient number readers for ffprobe values: anything unreadable, NaN or infinite gives 0.
double parseFloat(std::string_view s);
// "30000/1001" with sep '/' (or "16:15" with ':'); a zero divisor gives 0; no separator: parseFloat.
double parseRatio(std::string_view s, char sep);

struct FrameRate {
    double fps = 0;
    std::string text;
};
FrameRate pickFrameRate(const std::string& avgText, const std::string& rText);

// The "rotate" tag, overridden by the last numeric "rotation" in the side data; 0..359.
int streamRotation(const nlohmann::json& tags, const nlohmann::json& sideData);
// A Matroska "ROTATE" tag (degrees clockwise, as Trimora and other tools write it) in the
// counter-clockwise terms of streamRotation, 0..359; nothing without the tag.
std::optional<int> matroskaRotation(const nlohmann::json& tags);

// What the file system said about the file at probe time.
struct FileFacts {
    std::string path;  // absolute
    long long size = 0;
    std::chrono::system_clock::time_point modTime{};
};

// ffprobe's "-print_format json -show_format -show_streams" answer -> Media (steps after the run).
Result<Media> mediaFromProbe(std::string_view ffprobeJSON, const FileFacts& file);

// Probes `path` (made absolute) with ffprobe under `ctx`. Errors are texts for the user;
// a context that ends gives its own error.
Result<Media> Probe(const Tools& tools, const Context& ctx, const std::string& path);

