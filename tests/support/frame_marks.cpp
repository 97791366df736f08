#include "support/frame_marks.hpp"

#include <fmt/format.h>

#include "ffmpeg/command.hpp"

namespace testing_support {

std::string frameMarkFilter(int width, int offset) {
    // drawbox needs whole pixels: block i spans [i*w/16, (i+1)*w/16).
    std::string f = fmt::format("drawbox=x=0:y=0:w={}:h=16:color=black:t=fill", width);
    for (int b = 0; b < 16; b++) {
        int x0 = b * width / 16, x1 = (b + 1) * width / 16;
        f += fmt::format(",drawbox=x={}:y=0:w={}:h=16:color=white:t=fill:enable='bitand(n+{},{})'", x0, x1 - x0, offset, 1 << b);
    }
    return f;
}

std::string frameMarkReader() { return "crop=iw:16:0:0,scale=16:1:flags=area,format=gray"; }

int frameMarkValue(const unsigned char* pixels) {
    int v = 0;
    for (int b = 0; b < 16; b++)
        if (pixels[b] > 128) v |= 1 << b;
    return v;
}

std::vector<int> readFrameMarks(const std::string& path, const std::vector<std::string>& before) {
    std::vector<std::string> args = {"-v", "error"};
    args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), {"-i", path, "-map", "0:v:0", "-vf", frameMarkReader(), "-fps_mode", "passthrough", "-f",
                             "rawvideo", "-"});
    auto out = command(Context::background(), "ffmpeg", args).output();
    std::vector<int> n;
    if (!out) return n;
    for (size_t i = 0; i + 16 <= out->size(); i += 16)
        n.push_back(frameMarkValue(reinterpret_cast<const unsigned char*>(out->data() + i)));
    return n;
}

}  // namespace testing_support
