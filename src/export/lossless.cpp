#include "export/lossless.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ffmpeg/tools.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

std::vector<std::string> copyClipArgs(const clipJob& clip, const ExportRequest& req, const std::vector<double>& keyframes) {
    const Media& m = *clip.m;
    // A keyframe less than 1 ms after the start still counts as at the start.
    auto it = std::lower_bound(keyframes.begin(), keyframes.end(), clip.in + 0.001);
    bool snapped = it != keyframes.begin();
    double cut = snapped ? *std::prev(it) : clip.in;

    std::vector<std::string> a = ffmpegBaseArgs();
    double seek;
    if (!snapped) {
        seek = clip.in;
        a.insert(a.end(), {"-ss", ffTime(seek)});
    } else if (cut <= 0.001) {
        seek = 0;
    } else {
        // Half a millisecond early, so rounding of the keyframe's time cannot skip it.
        seek = cut - 0.0005;
        a.insert(a.end(), {"-ss", ffTime(seek)});
    }
    a.insert(a.end(), {"-t", ffTime(clip.out - seek), "-i", m.Path});

    if (m.Video) a.insert(a.end(), {"-map", fmt::format("0:{}", m.Video->Index)});
    if (!req.NoAudio) {
        for (size_t i = 0; i < m.Audio.size(); i++) {
            if (i > 0 && !req.AllAudio) break;
            a.insert(a.end(), {"-map", fmt::format("0:{}", m.Audio[i].Index)});
        }
    }
    a.insert(a.end(), {"-c", "copy", "-avoid_negative_ts", "make_zero", "-map_metadata", "0", "-map_chapters", "-1"});
    if (snapped) a.insert(a.end(), {"-copypriorss", "0"});
    return a;
}

std::vector<std::string> copyOutputArgs(const std::string& ext, bool final) {
    auto e = toLower(ext);
    if (final && (e == ".mp4" || e == ".mov" || e == ".m4v")) return {"-movflags", "+faststart"};
    return {};
}

std::vector<std::string> concatArgs(const std::string& listFile, const std::string& ext) {
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), {"-f", "concat", "-safe", "0", "-i", listFile, "-map", "0", "-c", "copy"});
    auto o = copyOutputArgs(ext, true);
    a.insert(a.end(), o.begin(), o.end());
    return a;
}
