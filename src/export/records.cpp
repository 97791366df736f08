#include "export/records.hpp"
#include "util/json.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace {

using nj = nlohmann::json;

[[noreturn]] void badType(const char* key, const char* want) {
    throw std::invalid_argument(fmt::format("{:?} must be {}", key, want));
}

// A null member counts as missing, as does an absent one.
const nj* member(const nj& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

void get(const nj& j, const char* key, std::string& out) {
    if (auto v = member(j, key)) {
        if (!v->is_string()) badType(key, "a string");
        out = v->get<std::string>();
    }
}

void get(const nj& j, const char* key, bool& out) {
    if (auto v = member(j, key)) {
        if (!v->is_boolean()) badType(key, "true or false");
        out = v->get<bool>();
    }
}

void get(const nj& j, const char* key, double& out) {
    if (auto v = member(j, key)) {
        if (!v->is_number()) badType(key, "a number");
        out = v->get<double>();
    }
}

// Integers must be written as integers that fit: 20.5 or 1e10 is a decoding error, not a rounding.
void get(const nj& j, const char* key, int& out) {
    if (auto v = member(j, key)) {
        if (v->is_number_unsigned()) {
            auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) badType(key, "an integer in range");
            out = static_cast<int>(u);
        } else if (v->is_number_integer()) {
            auto i = v->get<std::int64_t>();
            if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
                badType(key, "an integer in range");
            out = static_cast<int>(i);
        } else {
            badType(key, "an integer");
        }
    }
}

}  // namespace

void fromJSON(const nj& j, ExportClip& c) {
    if (!j.is_object()) throw std::invalid_argument("each clip must be an object");
    get(j, "src", c.Src);
    get(j, "in", c.In);
    get(j, "out", c.Out);
    get(j, "name", c.Name);
}

void fromJSON(const nj& j, ExportRequest& r) {
    if (!j.is_object()) throw std::invalid_argument("the request must be a JSON object");
    if (auto v = member(j, "clips")) {
        if (!v->is_array()) badType("clips", "a list");
        r.Clips.clear();
        for (auto& e : *v) {
            ExportClip c;
            if (!e.is_null()) fromJSON(e, c);
            r.Clips.push_back(std::move(c));
        }
    }
    std::string mode;
    get(j, "mode", mode);
    r.Mode = parseExportMode(mode);
    get(j, "join", r.Join);
    get(j, "output", r.Output);
    get(j, "overwrite", r.Overwrite);
    get(j, "noAudio", r.NoAudio);
    get(j, "allAudio", r.AllAudio);
    get(j, "vcodec", r.VCodec);
    get(j, "quality", r.Quality);
    get(j, "speed", r.Speed);
    get(j, "height", r.Height);
    get(j, "fps", r.FPS);
    get(j, "acodec", r.ACodec);
    get(j, "abitrate", r.ABitrate);
    get(j, "dither", r.Dither);
    get(j, "loop", r.Loop);
    get(j, "chapters", r.Chapters);
    if (auto v = member(j, "captions")) {
        if (!v->is_object()) badType("captions", "an object");
        r.Captions.clear();
        for (auto& [k, p] : v->items()) {
            if (!p.is_string() && !p.is_null()) badType("captions", "an object of texts");
            r.Captions[k] = p.is_string() ? p.get<std::string>() : std::string();
        }
    }
    get(j, "captionSize", r.CaptionSize);
    get(j, "captionStyle", r.CaptionStyle);
}
