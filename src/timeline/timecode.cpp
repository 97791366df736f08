/*
 * Converts between frame counts and timecode text. Drop-frame numbering skips labels, not frames,
 * so timecodeText adds the skipped numbers before splitting the count and timecodeFrames takes
 * them out again. In both, a request for drop-frame is ignored at a rate that has none.
 * startTimecode builds on this to read a probed start.
 */
#include "timeline/timecode.hpp"

#include <fmt/format.h>

#include "timeline/rational.hpp"
#include "util/strings.hpp"

bool canDropFrame(Rational rate) { return rate == Rational{30000, 1001} || rate == Rational{60000, 1001}; }

namespace {
int droppedPerMinute(Rational rate) { return nominalFps(rate) / 15; }  // 2 at 29.97, 4 at 59.94
}  // namespace

std::string timecodeText(long long frames, Rational rate, bool dropFrame) {
    const long long fps = nominalFps(rate);
    if (fps <= 0) return "00:00:00:00";
    if (frames < 0) frames = 0;
    dropFrame = dropFrame && canDropFrame(rate);
    if (dropFrame) {
        const long long drop = droppedPerMinute(rate);
        const long long perTen = fps * 600 - drop * 9;
        const long long perMinute = fps * 60 - drop;
        long long tens = frames / perTen;
        // At 29.97, ten minutes hold 17982 frames and a dropping minute 1798. Frame 1800 gives
        // (1800 - 2) / 1798 = 1, so 2 is added and the text reads 00:01:00;02.
        long long rest = frames % perTen;
        // The first minute of each ten keeps all its numbers; the nine after skip `drop`.
        if (rest >= drop) frames += drop * 9 * tens + drop * ((rest - drop) / perMinute);
        else frames += drop * 9 * tens;
    }
    long long ff = frames % fps;
    long long secs = frames / fps;
    return fmt::format("{:02}:{:02}:{:02}{}{:02}", (secs / 3600) % 24, (secs / 60) % 60, secs % 60,
                       dropFrame ? ';' : ':', ff);
}

std::optional<long long> timecodeFrames(std::string_view text, Rational rate, bool dropFrame) {
    text = trimView(text);
    if (text.size() != 11) return std::nullopt;
    const char sep = text[8];
    if (text[2] != ':' || text[5] != ':' || (sep != ':' && sep != ';' && sep != '.' && sep != ','))
        return std::nullopt;
    long long part[4];
    for (int i = 0; i < 4; i++) {
        auto s = text.substr(i * 3, 2);
        if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return std::nullopt;
        part[i] = (s[0] - '0') * 10 + (s[1] - '0');
    }
    const long long fps = nominalFps(rate);
    if (fps <= 0 || part[1] > 59 || part[2] > 59 || part[3] >= fps) return std::nullopt;
    dropFrame = (dropFrame || sep != ':') && canDropFrame(rate);
    long long minutes = part[0] * 60 + part[1];
    long long frames = (minutes * 60 + part[2]) * fps + part[3];
    if (dropFrame) {
        const long long drop = droppedPerMinute(rate);
        if (part[2] == 0 && part[3] < drop && part[1] % 10 != 0) return std::nullopt;  // a skipped number
        // Every minute but each tenth skipped numbers: 00:10:00;00 is 18000 - 2 * (10 - 1) =
        // 17982.
        frames -= drop * (minutes - minutes / 10);
    }
    return frames;
}

StartTimecode startTimecode(std::string_view probed, Rational rate) {
    StartTimecode tc;
    tc.dropFrame = canDropFrame(rate);
    probed = trimView(probed);
    if (probed.size() == 11) {
        const bool df = probed[8] != ':';
        // Text that does not parse leaves frame 0 and the rate's default numbering. A readable
        // "01:00:00:00" at 29.97 switches drop-frame off.
        if (auto f = timecodeFrames(probed, rate, df)) {
            tc.frames = *f;
            tc.dropFrame = df && canDropFrame(rate);
        }
    }
    return tc;
}
