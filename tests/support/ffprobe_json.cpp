#include "support/ffprobe_json.hpp"

#include "ffmpeg/command.hpp"
#include "util/context.hpp"

namespace testing_support {

nlohmann::json ffprobe(const std::string& path, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    auto out = command(Context::background(), "ffprobe", args).output();
    if (!out) return nlohmann::json{{"error", out.error().message()}};
    return nlohmann::json::parse(*out);
}

nlohmann::json streamOf(const nlohmann::json& probe, const std::string& type) {
    for (auto& s : probe["streams"])
        if (s["codec_type"] == type) return s;
    return nullptr;
}

double durationOf(const nlohmann::json& probe) { return std::stod(probe["format"]["duration"].get<std::string>()); }

}  // namespace testing_support
