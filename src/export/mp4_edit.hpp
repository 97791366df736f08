#pragma once
// Ends the picture of an MP4 or MOV file at a set time through its video track's edit list, the
// container's own way of hiding frames that are decoded but not shown: a stream copy that must
// keep the frame after Out (a reference of the B-frames before it) still ends exactly at Out.
#include <optional>
#include <string>

#include "util/error.hpp"

// Shortens the last edit of the first video track so it shows `visible` seconds of media from
// its start, and the track's and the movie's durations with it. Fails when the file has no such
// edit (nothing is changed then).
Status trimVideoEdit(const std::string& path, double visible);

// Turns the QuickTime chapter track of an MP4 into free space, leaving the chapters in the file's
// Nero chapter list: players list the titles from there, and the file carries no data stream
// that media tools and editors show as an extra track. Offsets stay: the boxes keep their size.
Status dropChapterTrack(const std::string& path);

// The length an MP4 or MOV file (named .mp4, .mov or .m4v) gives in its movie header, as media
// tools report it, read without starting one. Nothing for other files, a fragmented movie (whose
// header does not hold its length) or a header that gives none.
std::optional<double> movieHeaderDuration(const std::string& path);
