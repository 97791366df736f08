#pragma once
// The ground-truth corpus: small sources of the kinds people cut, made with lavfi once per build
// tree. Every frame carries its number (frame_marks.hpp) and the audio beeps for 60 ms at each
// whole second of its own time, so an output's frames and its audio's place can be measured.
#include <string>
#include <vector>

namespace testing_support {

struct CorpusSource {
    std::string name;  // short, names the rows of a table
    std::string path;
    std::string ext;   // of the file, without the dot
    int gop = 0;       // frames from one keyframe to the next (the first GOP of a VFR file)
    bool h26x = true;  // H.264 or HEVC in MP4, MOV or MKV: the kinds smart export takes
    bool audio = true;
    std::string note;  // what makes it worth cutting
    // H.264 whose keyframes after the first are open GOPs' recovery points, not IDR pictures: a
    // copy starting on one is announced before export, and refused after another clip of a join.
    bool recoveryPoints = false;
};

// Every source, made at the first call; a later process of the same build tree reuses them.
const std::vector<CorpusSource>& corpus();
// One of them by name; throws when there is none.
const CorpusSource& corpusSource(const std::string& name);

}  // namespace testing_support
