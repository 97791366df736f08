#pragma once
// The seams of a lossless MP4/MOV join: each piece keeps the frames past its Out that its last
// B-frames need, and one edit-list entry per piece shows exactly its own frames. Written into
// the joined file after ffmpeg made it (moov at the end), which is then laid out with the movie
// header first, as a fast-start file.
#include <string>
#include <vector>

#include "util/error.hpp"

struct JoinEdit {
    double start = 0;    // seconds into the joined video track's media where the piece's first frame lies,
                         // counted from the first piece's
    double visible = 0;  // seconds of it shown
};

// Replaces the edit list of the first video track of `path` with one entry per piece (keeping
// an empty edit ahead of them), sets the track's and the movie's durations, and moves the movie
// header ahead of the media through a scratch file beside it. Fails, changing nothing, when the
// file is not laid out as ffmpeg writes it or a piece's start is not a frame of it.
Status setJoinEdits(const std::string& path, const std::vector<JoinEdit>& edits);
