#pragma once
// Frames that carry their own number: a stripe of 16 black or white blocks across the top of
// the picture (bit 0 on the left, 16 pixels high) survives any re-encode, so the frames an
// output shows can be read back and compared with the source's.
#include <string>
#include <vector>

namespace testing_support {

// A filter chain (for -vf or inside a graph) that draws the number of each frame passing it,
// plus `offset` (so the frames of two sources tell apart), on a picture `width` pixels wide.
std::string frameMarkFilter(int width, int offset = 0);

// The drawn numbers of an output's first video stream, in order; `before` goes ahead of "-i"
// (a seek, say).
std::vector<int> readFrameMarks(const std::string& path, const std::vector<std::string>& before = {});

// The filter that turns each frame into the 16 grey pixels readFrameMarks decodes.
std::string frameMarkReader();
// The number in one frame's 16 grey pixels.
int frameMarkValue(const unsigned char* pixels);

}  // namespace testing_support
