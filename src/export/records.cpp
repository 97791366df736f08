#include "export/records.hpp"
#include "util/json.hpp"

#include <stdexcept>

#include <fmt/format.h>

using nj = nlohmann::json;

void fromJSON(const nj& j, ExportClip& c) {
    if (!j.is_object()) throw std::invalid_argument("each clip must be an object");
    getOptional(j, "src", c.Src);
    getOptional(j, "in", c.In);
    getOptional(j, "out", c.Out);
    getOptional(j, "name", c.Name);
}

void fromJSON(const nj& j, ExportRequest& r) {
    if (!j.is_object()) throw std::invalid_argument("the request must be a JSON object");
    if (auto v = presentMember(j, "clips")) {
        if (!v->is_array()) badMemberType("clips", "a list");
        r.Clips.clear();
        for (auto& e : *v) {
            ExportClip c;
            if (!e.is_null()) fromJSON(e, c);
            r.Clips.push_back(std::move(c));
        }
    }
    std::string mode;
    getOptional(j, "mode", mode);
    r.Mode = parseExportMode(mode);
    getOptional(j, "join", r.Join);
    getOptional(j, "output", r.Output);
    getOptional(j, "overwrite", r.Overwrite);
    getOptional(j, "noAudio", r.NoAudio);
    getOptional(j, "allAudio", r.AllAudio);
    getOptional(j, "noVideo", r.NoVideo);
    getOptional(j, "vcodec", r.VCodec);
    getOptional(j, "quality", r.Quality);
    getOptional(j, "speed", r.Speed);
    getOptional(j, "height", r.Height);
    getOptional(j, "fps", r.FPS);
    getOptional(j, "acodec", r.ACodec);
    getOptional(j, "abitrate", r.ABitrate);
    getOptional(j, "dither", r.Dither);
    getOptional(j, "loop", r.Loop);
    getOptional(j, "chapters", r.Chapters);
    if (auto v = presentMember(j, "captions")) {
        if (!v->is_object()) badMemberType("captions", "an object");
        r.Captions.clear();
        for (auto& [k, p] : v->items()) {
            if (!p.is_string() && !p.is_null()) badMemberType("captions", "an object of texts");
            r.Captions[k] = p.is_string() ? p.get<std::string>() : std::string();
        }
    }
    getOptional(j, "captionSize", r.CaptionSize);
    getOptional(j, "captionStyle", r.CaptionStyle);
}
