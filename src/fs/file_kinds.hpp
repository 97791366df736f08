#pragma once
// The kinds of file the program opens: source videos, SRT caption files, project files and timelines.
#include <string>
#include <vector>

struct FileKind {
    std::string Title;               // the Open dialog's title
    std::string Label;               // the filter's description
    std::vector<std::string> Exts;   // lower case, without the dot
    bool Multiple = false;           // several files may be chosen at once
};

// The kind of `key` ("video", "captions", "project", "timeline"); any other key means "video".
const FileKind& fileKindOf(const std::string& key);

// Video extensions in their published order (the info document's "mediaExts").
const std::vector<std::string>& mediaExts();
const std::vector<std::string>& subtitleExts();
const std::vector<std::string>& projectExts();
const std::vector<std::string>& timelineExts();
const std::vector<std::string>& segmentListExts();

// "Video files|*.mp4;*.m4v;...|All files|*.*"
std::string fileFilter(const FileKind& kind);
