#include "support/frame_numbers.hpp"

#include <fmt/format.h>

#include "ffmpeg/command.hpp"

namespace testing_support {

std::string frameNumberStripe(int offset) {
    const std::string n = offset ? fmt::format("(N+{})", offset) : "N";
    return "color=c=black:s=320x16:r=25,format=yuv420p,geq=lum='if(bitand(floor(" + n +
           "/pow(2,floor(X/20))),1),235,16)':cb=128:cr=128[s];"
           "[0:v][s]overlay=0:0:shortest=1";
}

std::vector<int> readFrameNumbers(const std::string& path, const std::vector<std::string>& inputOptions) {
    std::vector<std::string> args = {"-v", "error"};
    args.insert(args.end(), inputOptions.begin(), inputOptions.end());
    args.insert(args.end(), {"-i", path, "-map", "0:v:0", "-vf", "crop=320:16:0:0,scale=16:1:flags=area,format=gray",
                             "-f", "rawvideo", "-"});
    auto out = command(Context::background(), "ffmpeg", args).output();
    std::vector<int> n;
    if (!out) return n;
    for (size_t i = 0; i + 16 <= out->size(); i += 16) {
        int v = 0;
        for (int b = 0; b < 16; b++)
            if (static_cast<unsigned char>((*out)[i + b]) > 128) v |= 1 << b;
        n.push_back(v);
    }
    return n;
}

}  // namespace testing_support
