#include "export/lossless.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "export/track_select.hpp"
#include "ffmpeg/tools.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

double copyCutPoint(const clipJob& clip, const std::vector<double>& keyframes) {
    auto it = std::lower_bound(keyframes.begin(), keyframes.end(), clip.in + 0.001);
    return it != keyframes.begin() ? *std::prev(it) : clip.in;
}

std::string concatListEntry(const std::string& segName, std::optional<double> length) {
    std::string s = fmt::format("file '{}'\n", segName);
    if (length) s += fmt::format("duration {:.6f}\n", *length);
    return s;
}

namespace {

// Read from its start, a file whose times may jump is counted by ffmpeg from the first of the
// streams it reads rather than from the file's start (a copy without sound of a TS whose audio
// leads ran 21 ms past its stop). Any input offset turns that off; a microsecond moves nothing.
void keepFileStart(std::vector<std::string>& a, const Media& m, double seek) {
    if (seek <= 0 && m.timesMayJump()) a.insert(a.end(), {"-itsoffset", "0.000001"});
}

}  // namespace

std::vector<std::string> copyClipArgs(const clipJob& clip, const ExportRequest& req, const std::vector<double>& keyframes,
                                      const std::optional<CopyStop>& stop, bool dropLeading, bool oneInput) {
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
    const bool split = stop && m.Video;
    const std::vector<Stream> audio = keptTracks(req, m, "").audio;
    // Read as one input, the file is opened once (on a long source, opening it costs as much as
    // copying minutes of it): read up to the audio's end, the video packets past its own are
    // dropped by their count, whatever time base the packets reach the filter in.
    const bool joint = split && oneInput && stop->videoPackets > 0 && !audio.empty();
    keepFileStart(a, m, seek);
    const double readTo = !split ? clip.out : joint ? stop->audio : stop->video;
    a.insert(a.end(), {"-t", ffTime(readTo - seek), "-i", m.Path});
    int audioInput = 0;
    if (split && !joint && !audio.empty()) {
        // The video's last frames are decoded before the audio beside them ends: a second
        // input lets each stream stop at its own time.
        if (seek > 0 || !snapped) a.insert(a.end(), {"-ss", ffTime(seek)});
        keepFileStart(a, m, seek);
        a.insert(a.end(), {"-t", ffTime(stop->audio - seek), "-i", m.Path});
        audioInput = 1;
    }

    if (m.Video) a.insert(a.end(), {"-map", fmt::format("0:{}", m.Video->Index)});
    for (const Stream& s : audio) a.insert(a.end(), {"-map", fmt::format("{}:{}", audioInput, s.Index)});
    a.insert(a.end(), {"-c", "copy", "-avoid_negative_ts", "make_zero", "-map_metadata", "0", "-map_chapters", "-1"});
    // Sound alone starts at In: by default a copy keeps the packets between the point the
    // demuxer seeked to (a keyframe of the picture it leaves out) and In.
    if (!snapped && !m.Video) a.insert(a.end(), {"-copypriorss", "0"});
    if (snapped) a.insert(a.end(), {"-copypriorss", "0"});
    // The copy's first video packet is the keyframe: packets after it shown before it are
    // leading pictures of an open GOP, whose references were cut away. Without them the
    // keyframe would be decoded that much earlier than the next packet, and a join's next
    // piece would begin decoding before the previous one ends: it moves up to the next.
    const bool leading = snapped && m.Video && dropLeading;
    std::string drop = leading ? "lt(pts,startpts)" : "";
    if (joint) drop += fmt::format("{}gte(n,{})", drop.empty() ? "" : "+", stop->videoPackets);
    if (!drop.empty()) {
        std::string chain = fmt::format("noise=drop='{}'", drop);
        if (leading) chain += ",setts=pts=PTS:dts='if(eq(N,0),min(PTS,max(DTS,NEXT_DTS-DURATION)),DTS)'";
        a.insert(a.end(), {"-bsf:v", chain});
    }
    return a;
}

bool editListOutput(const std::string& ext) {
    auto e = toLower(ext);
    return e == ".mp4" || e == ".mov" || e == ".m4v";
}

std::vector<std::string> copyOutputArgs(const std::string& ext, bool final) {
    // Shifted to a zero decode time, a copy whose first picture is shown after its first decode
    // (B-frames) would start with an empty edit, and players count that gap in the length; in
    // MP4/MOV the muxer's own shift starts the picture at 0 and keeps every stream's offset.
    if (final && editListOutput(ext)) return {"-movflags", "+faststart", "-avoid_negative_ts", "auto"};
    return {};
}

std::vector<std::string> concatArgs(const std::string& listFile, const std::string& ext) {
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), {"-f", "concat", "-safe", "0", "-i", listFile, "-map", "0", "-c", "copy"});
    auto o = copyOutputArgs(ext, true);
    a.insert(a.end(), o.begin(), o.end());
    return a;
}

std::vector<std::string> hiddenConcatArgs(const std::string& videoList, const std::string& audioList) {
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), {"-f", "concat", "-safe", "0", "-i", videoList, "-f", "concat", "-safe", "0", "-i", audioList,
                       "-map", "0:v", "-map", "1:a?", "-c", "copy", "-use_editlist", "1"});
    return a;
}
