/*
 * Checks the exact ffmpeg arguments and pixel format chosen for a video encoder from a quality
 * number and a speed word. The helper flattens each result into one string, the arguments joined
 * by spaces and the pixel format after a bar, so one table row holds the whole expected answer. No
 * encoder runs here: text is compared, so a changed argument order fails a row even where ffmpeg
 * would accept it.
 */
#include <gtest/gtest.h>

#include "export/encoder.hpp"
#include "util/strings.hpp"

namespace {
std::string run(const std::string& name, int q, const std::string& speed) {
    // The lookup may give null. A bare entry that carries little more than the name then takes its
    // place, so the argument builder still gets a Codec to work from.
    const Codec* c = codecByName(name);
    Codec unknown{name, "", "video", "", false, 0, 0};
    auto s = videoEncoderArgs(q, speed, c ? *c : unknown);
    return join(s.args, " ") + " | " + s.pixFmt;
}
}  // namespace

TEST(Encoder, EveryRow) {
    struct Case {
        const char* name;
        int q;
        const char* speed;
        const char* want;
    } cases[] = {
        {"libx264", 20, "balanced", "-c:v libx264 -crf 20 -preset medium | yuv420p"},
        {"libx264", 18, "fast", "-c:v libx264 -crf 18 -preset veryfast | yuv420p"},
        {"libx265", 24, "slow", "-c:v libx265 -crf 24 -preset slow -x265-params log-level=error | yuv420p"},
        {"libsvtav1", 32, "fast", "-c:v libsvtav1 -crf 32 -preset 10 | yuv420p"},
        {"libsvtav1", 32, "", "-c:v libsvtav1 -crf 32 -preset 7 | yuv420p"},
        {"libaom-av1", 30, "slow", "-c:v libaom-av1 -crf 30 -b:v 0 -cpu-used 4 -row-mt 1 | yuv420p"},
        {"libvpx-vp9", 31, "balanced", "-c:v libvpx-vp9 -crf 31 -b:v 0 -deadline good -cpu-used 2 -row-mt 1 | yuv420p"},
        {"libvpx-vp9", 31, "fast", "-c:v libvpx-vp9 -crf 31 -b:v 0 -deadline good -cpu-used 5 -row-mt 1 | yuv420p"},
        {"h264_nvenc", 23, "slow", "-c:v h264_nvenc -rc vbr -cq 23 -b:v 0 -preset p6 | yuv420p"},
        {"av1_nvenc", 30, "fast", "-c:v av1_nvenc -rc vbr -cq 30 -b:v 0 -preset p2 | yuv420p"},
        {"hevc_qsv", 25, "slow", "-c:v hevc_qsv -global_quality 25 -preset slow | nv12"},
        {"av1_qsv", 30, "balanced", "-c:v av1_qsv -global_quality 30 -preset medium | nv12"},
        {"h264_amf", 23, "fast", "-c:v h264_amf -rc cqp -qp_i 23 -qp_p 23 -quality speed -qp_b 23 | yuv420p"},
        {"hevc_amf", 25, "slow", "-c:v hevc_amf -rc cqp -qp_i 25 -qp_p 25 -quality quality | yuv420p"},
        {"av1_amf", 30, "balanced", "-c:v av1_amf -rc cqp -qp_i 30 -qp_p 30 -quality balanced | yuv420p"},
        // Speeds compare exactly: capitals select the middle value.
        {"libx264", 20, "FAST", "-c:v libx264 -crf 20 -preset medium | yuv420p"},
        {"libx264", 20, "Slow", "-c:v libx264 -crf 20 -preset medium | yuv420p"},
        {"mpeg4", 5, "fast", "-c:v mpeg4 | yuv420p"},
    };
    // Several rows share an encoder, so the message names the speed too; EXPECT lets the remaining
    // rows run after a mismatch.
    for (auto& c : cases) EXPECT_EQ(run(c.name, c.q, c.speed), c.want) << c.name << " " << c.speed;
}
