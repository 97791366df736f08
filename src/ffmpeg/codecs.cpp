/*
 * Holds the encoder rows and reads them by exact name or as JSON. Tools::detectEncoders walks the
 * same table to decide which encoders to try, and Tools::codecList filters it, so a row added here
 * reaches both. Nothing changes the table after its first use.
 */
#include "ffmpeg/codecs.hpp"
#include "util/json.hpp"

const std::vector<Codec>& codecTable() {
    // Built once, on the first call, and constant after that, so pointers from codecByName stay
    // valid. Values follow the field order of Codec, so moving a field there shifts every row.
    static const std::vector<Codec> table = {
        {"libx264", "H.264 (CPU, most compatible)", "video", "h264", false, 20, 51},
        {"h264_nvenc", "H.264 (NVIDIA GPU)", "video", "h264", true, 23, 51},
        {"h264_qsv", "H.264 (Intel GPU)", "video", "h264", true, 23, 51},
        {"h264_amf", "H.264 (AMD GPU)", "video", "h264", true, 23, 51},
        {"libx265", "H.265 / HEVC (CPU, smaller files)", "video", "hevc", false, 24, 51},
        {"hevc_nvenc", "H.265 / HEVC (NVIDIA GPU)", "video", "hevc", true, 25, 51},
        {"hevc_qsv", "H.265 / HEVC (Intel GPU)", "video", "hevc", true, 25, 51},
        {"hevc_amf", "H.265 / HEVC (AMD GPU)", "video", "hevc", true, 25, 51},
        {"libsvtav1", "AV1 (SVT-AV1, CPU)", "video", "av1", false, 32, 63},
        {"libaom-av1", "AV1 (libaom, CPU, slow)", "video", "av1", false, 32, 63},
        {"av1_nvenc", "AV1 (NVIDIA GPU)", "video", "av1", true, 30, 51},
        {"av1_qsv", "AV1 (Intel GPU)", "video", "av1", true, 30, 51},
        {"av1_amf", "AV1 (AMD GPU)", "video", "av1", true, 30, 51},
        {"libvpx-vp9", "VP9 (CPU)", "video", "vp9", false, 32, 63},
        {"aac", "AAC", "audio", "aac", false, 0, 0},
        {"libopus", "Opus", "audio", "opus", false, 0, 0},
        {"libmp3lame", "MP3", "audio", "mp3", false, 0, 0},
        {"flac", "FLAC (lossless)", "audio", "flac", false, 0, 0},
    };
    return table;
}

const Codec* codecByName(const std::string& name) {
    for (auto& c : codecTable())
        if (c.Name == name) return &c;
    return nullptr;
}

Json codecJSON(const Codec& c) {
    Json j;
    j["name"] = c.Name;
    j["label"] = c.Label;
    j["kind"] = c.Kind;
    j["family"] = c.Family;
    // Audio rows hold 0 in both quality fields.
    putOmitEmpty(j, "hw", c.HW);
    putOmitEmpty(j, "defQ", c.DefQ);
    putOmitEmpty(j, "maxQ", c.MaxQ);
    return j;
}
