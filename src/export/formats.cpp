/*
 * Holds the fixed lists of what an export may write and answers lookups in them. Each list is a
 * function-local static, built on first use and constant afterwards, so the references and
 * pointers handed out stay valid. Re-encode, lossless and smart exports have separate lists: webm,
 * for instance, is missing from the smart one.
 */
#include "export/formats.hpp"
#include "util/json.hpp"

#include <algorithm>

const std::vector<Container>& containerTable() {
    static const std::vector<Container> table = {
        {"mp4", "MP4", {"h264", "hevc", "av1"}, {"aac", "mp3", "opus"}},
        {"mkv", "MKV", {"h264", "hevc", "av1", "vp9"}, {"aac", "opus", "mp3", "flac"}},
        {"mov", "MOV", {"h264", "hevc"}, {"aac", "mp3"}},
        {"webm", "WebM", {"vp9", "av1"}, {"opus"}},
    };
    return table;
}

// The comparison is exact, so neither MP4 nor .mp4 finds the mp4 row. The result points into the
// shared table and must not be freed.
const Container* containerByExt(const std::string& ext) {
    for (auto& c : containerTable())
        if (c.Ext == ext) return &c;
    return nullptr;
}

const std::vector<std::string>& copyExts() {
    static const std::vector<std::string> exts = {"mp4", "mkv", "mov", "m4v", "webm", "ts",   "mts", "m2ts",
                                                  "avi", "flv", "wmv", "mpg", "mpeg", "3gp", "mxf", "ogv"};
    return exts;
}

// Callers have to lower the case and strip the dot first, as for containerByExt.
bool isCopyExt(const std::string& ext) {
    auto& l = copyExts();
    return std::find(l.begin(), l.end(), ext) != l.end();
}

const std::vector<std::string>& smartExts() {
    static const std::vector<std::string> exts = {"mp4", "mkv", "mov"};
    return exts;
}

const std::vector<std::string>& gifDithers() {
    static const std::vector<std::string> names = {"sierra2_4a", "bayer", "none"};
    return names;
}

static bool contains(const std::vector<std::string>& l, const std::string& s) {
    return std::find(l.begin(), l.end(), s) != l.end();
}

// The answer depends on the container: vp9 is accepted for mkv and webm but not for mp4 or mov.
bool containerHasVideo(const Container& c, const std::string& family) { return contains(c.Video, family); }
bool containerHasAudio(const Container& c, const std::string& family) { return contains(c.Audio, family); }

// The codec lists become JSON arrays in table order.
Json containerJSON(const Container& c) {
    Json j;
    j["ext"] = c.Ext;
    j["label"] = c.Label;
    j["video"] = c.Video;
    j["audio"] = c.Audio;
    return j;
}
