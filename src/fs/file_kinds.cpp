/*
 * Keeps the extension lists for the kinds of file that can be opened, and turns a kind into the
 * filter text of an Open dialog. Each list is a function-local static, built on the first call and
 * then returned by reference, so a reference stays good while the program runs. fileKindOf copies
 * the lists into its own static kinds, and fileFilter works from whichever kind it is handed.
 */
#include "fs/file_kinds.hpp"

const std::vector<std::string>& mediaExts() {
    static const std::vector<std::string> exts{"mp4", "m4v", "mov", "mkv",  "webm", "avi", "wmv",
                                               "asf", "flv", "mpg", "mpeg", "vob",  "ts",  "mts",
                                               "m2ts", "3gp", "mxf", "ogv", "dv",
                                               // Audio files are sources too (a talk, a podcast).
                                               "mp3", "m4a", "wav", "flac", "ogg", "opus", "aac", "wma"};
    return exts;
}

const std::vector<std::string>& subtitleExts() {
    static const std::vector<std::string> exts{"srt"};
    return exts;
}

const std::vector<std::string>& projectExts() {
    static const std::vector<std::string> exts{"trimora"};
    return exts;
}

const std::vector<std::string>& timelineExts() {
    static const std::vector<std::string> exts{"fcpxml", "xml", "mlt", "edl", "otio"};
    return exts;
}

const std::vector<std::string>& segmentListExts() {
    static const std::vector<std::string> exts{"csv", "txt"};
    return exts;
}

// The first call builds the five kinds whatever the key is. An empty or unknown key falls through
// to the video kind, so there is no error to handle.
const FileKind& fileKindOf(const std::string& key) {
    static const FileKind video{"Add videos", "Video and audio files", mediaExts(), true};
    static const FileKind captions{"Load captions", "Subtitle files", subtitleExts(), false};
    static const FileKind project{"Open project", "Projects", projectExts(), false};
    static const FileKind timeline{"Import timeline", "Timelines", timelineExts(), false};
    static const FileKind segments{"Import segment list", "Clip lists", segmentListExts(), false};
    if (key == "project") return project;
    if (key == "segments") return segments;
    if (key == "timeline") return timeline;
    return key == "captions" ? captions : video;
}

// Captions give "Subtitle files|*.srt|All files|*.*": a bar parts description from patterns and a
// semicolon parts patterns, so a Label must hold no bar.
std::string fileFilter(const FileKind& kind) {
    std::string out = kind.Label + "|";
    for (size_t i = 0; i < kind.Exts.size(); ++i) {
        if (i) out += ';';
        out += "*." + kind.Exts[i];
    }
    return out + "|All files|*.*";
}
