#pragma once
// Frames that carry their own number: a stripe of 16 black or white blocks (20x16 pixels each,
// bit 0 on the left) drawn across the top of a 320 pixels wide, 25 fps picture, and the reader
// that gets the numbers back from any output, re-encoded or not.
#include <string>
#include <vector>

namespace testing_support {

// A -filter_complex graph over input [0:v] that draws each frame's number plus `offset`
// (so the frames of two sources tell apart).
std::string frameNumberStripe(int offset = 0);

// The drawn number of each frame of the file's first video stream; `inputOptions` (such as
// "-ss", "1.5") go before the input and pick the frames.
std::vector<int> readFrameNumbers(const std::string& path, const std::vector<std::string>& inputOptions = {});

}  // namespace testing_support
