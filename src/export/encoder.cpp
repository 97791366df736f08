/*
 * Builds the encoder part of an ffmpeg command line from a quality number, a speed word and a
 * codec. Software encoders are matched by their full name and hardware ones by suffix, which
 * covers every codec of that vendor's family. A name that matches no branch gets only -c:v and
 * yuv420p, and its quality and speed are ignored.
 */
#include "export/encoder.hpp"

#include "util/strings.hpp"

EncoderSettings videoEncoderArgs(int quality, const std::string& speed, const Codec& codec) {
    const std::string& name = codec.Name;
    const std::string q = std::to_string(quality);
    auto pick = [&](const char* fast, const char* mid, const char* slow) -> std::string {
        return speed == "fast" ? fast : speed == "slow" ? slow : mid;
    };
    EncoderSettings s{{"-c:v", name}, "yuv420p"};
    auto add = [&](std::initializer_list<std::string> more) { s.args.insert(s.args.end(), more); };

    if (name == "libx264") {
        add({"-crf", q, "-preset", pick("veryfast", "medium", "slow")});
    } else if (name == "libx265") {
        add({"-crf", q, "-preset", pick("veryfast", "medium", "slow"), "-x265-params", "log-level=error"});
    } else if (name == "libsvtav1") {
        // Here, as with -cpu-used below, a higher number means faster, so the values fall from
        // fast to slow.
        add({"-crf", q, "-preset", pick("10", "7", "4")});
    } else if (name == "libaom-av1") {
        add({"-crf", q, "-b:v", "0", "-cpu-used", pick("8", "6", "4"), "-row-mt", "1"});
    } else if (name == "libvpx-vp9") {
        // A bitrate of 0 makes -crf a pure quality target; with another bitrate it would act as a
        // ceiling.
        add({"-crf", q, "-b:v", "0", "-deadline", "good", "-cpu-used", pick("5", "2", "1"), "-row-mt", "1"});
    } else if (endsWith(name, "_nvenc")) {
        add({"-rc", "vbr", "-cq", q, "-b:v", "0", "-preset", pick("p2", "p4", "p6")});
    } else if (endsWith(name, "_qsv")) {
        add({"-global_quality", q, "-preset", pick("veryfast", "medium", "slow")});
        s.pixFmt = "nv12";
    } else if (endsWith(name, "_amf")) {
        add({"-rc", "cqp", "-qp_i", q, "-qp_p", q, "-quality", pick("speed", "balanced", "quality")});
        // Only H.264 gets a quantizer for B-frames.
        if (codec.Family == "h264") add({"-qp_b", q});
    }
    return s;
}
