#pragma once
// What several formats work out alike from a cut: its one frame rate, its frame size, file
// URLs, and names.
#include <string>
#include <string_view>

#include "timeline/model.hpp"

// The rate of a format with one frame grid: the highest rate among the clips' video
// sources, so every source frame still lands on a frame of its own (then the lowest).
Rational cutRate(const Timeline& t);
// The video source whose frame size the cut takes: the first with the cut's rate.
const TimelineSource* cutPicture(const Timeline& t);
// True when every clip's source has one rate.
bool singleRate(const Timeline& t);

// "file:///home/a%20b/c.mp4", "file:///C:/Films/c.mp4": forward slashes, percent-encoded.
std::string mediaURL(const std::string& path);
// The path a file URL names ("file://localhost/..." too); text that is no URL comes back as it is.
std::string pathFromURL(std::string_view url);

// The file name of a path written with either separator.
std::string baseName(std::string_view path);
// A clip's title for formats that show one: its name, else its file's name.
std::string clipTitle(const Timeline& t, const TimelineClip& c);
// A read-back title that only repeats the file name is no name of the clip's own.
std::string ownName(const std::string& title, const std::string& path);
