/*
 * Runs ffmpeg or ffprobe with a test's arguments and hands back what they printed, as text or as
 * JSON. A failed run comes back as an ordinary value, not an exception.
 */
#include "support/stream_checks.hpp"

#include "ffmpeg/command.hpp"

namespace testing_support {

std::string videoPacketHash(const std::string& path) {
    auto out = command(Context::background(), "ffmpeg",
                       {"-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-f", "streamhash", "-hash", "md5", "-"})
                   .output();
    return out ? *out : "failed: " + out.error().message();
}

std::string ffmpegReport(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-hide_banner", "-nostdin", "-nostats"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = command(Context::background(), "ffmpeg", full).run();
    // A failed run gives an empty report.
    return out ? out->errTail : "";
}

nlohmann::json ffprobeJSON(const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> full = {"-v", "error", "-of", "json"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(path);
    auto out = command(Context::background(), "ffprobe", full).output();
    if (!out) return nlohmann::json{{"error", out.error().message()}};
    // With exceptions off, output that is not JSON gives a discarded value, which is_discarded()
    // tells apart from a real answer.
    return nlohmann::json::parse(*out, nullptr, false);
}

}  // namespace testing_support
