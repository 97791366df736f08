#include "export/smart_probe.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "export/avc_config.hpp"
#include "ffmpeg/command.hpp"
#include "util/json_text.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {

std::string text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// ffprobe writes times as text; "N/A" and absent values come back as `fallback`.
double seconds(const nlohmann::json& j, const char* key, double fallback) {
    double v = 0;
    return parseDouble(text(j, key), v) ? v : fallback;
}

}  // namespace

Result<SmartVideoInfo> parseSmartVideoInfo(std::string_view out, int index) {
    auto parsed = parseJSONText(out);
    if (!parsed) return failf("unexpected ffprobe output for the video stream");
    nlohmann::json& root = *parsed;
    if (!root.contains("streams") || !root["streams"].is_array())
        return failf("unexpected ffprobe output for the video stream");
    std::set<int> defaults;
    for (auto& s : root["streams"]) {
        if (!s.is_object() || !s.contains("index") || !s["index"].is_number()) continue;
        auto d = s.find("disposition");
        if (d != s.end() && d->is_object() && d->value("default", 0) == 1) defaults.insert(s["index"].get<int>());
    }
    for (auto& s : root["streams"]) {
        if (!s.is_object() || !s.contains("index") || !s["index"].is_number() || s["index"].get<int>() != index) continue;
        SmartVideoInfo v;
        v.defaults = defaults;
        v.codec = text(s, "codec_name");
        v.profile = text(s, "profile");
        if (s.contains("level") && s["level"].is_number()) v.level = s["level"].get<int>();
        v.pixFmt = text(s, "pix_fmt");
        v.fieldOrder = text(s, "field_order");
        v.colorRange = text(s, "color_range");
        v.colorSpace = text(s, "color_space");
        v.colorTransfer = text(s, "color_transfer");
        v.colorPrimaries = text(s, "color_primaries");
        v.extradata = bytesFromHexDump(text(s, "extradata"));
        if (s.contains("side_data_list") && s["side_data_list"].is_array())
            for (auto& sd : s["side_data_list"])
                if (sd.is_object() && sd.contains("rotation") && sd["rotation"].is_number())
                    v.rotation = static_cast<int>(sd["rotation"].get<double>());
        return v;
    }
    return failf("ffprobe did not describe video stream {}", index);
}

Result<SmartVideoInfo> probeSmartVideo(const Context& ctx, const Tools& tools, const Media& m) {
    if (!m.Video) return failf("{} has no video", m.Name);
    auto out = command(ctx, tools.FFprobe,
                       {"-v", "error", "-show_data", "-show_entries",
                        "stream=index,codec_name,profile,level,pix_fmt,field_order,color_range,color_space,"
                        "color_transfer,color_primaries,extradata:stream_side_data=rotation:stream_disposition=default",
                        "-of", "json", m.Path})
                   .output();
    if (!out) return fail(out.error());
    return parseSmartVideoInfo(*out, m.Video->Index);
}

PacketsByStream parseSmartPackets(std::string_view out, double startTime) {
    PacketsByStream by;
    auto parsed = parseJSONText(out);
    if (!parsed) return by;
    nlohmann::json& root = *parsed;
    if (!root.contains("packets") || !root["packets"].is_array()) return by;
    for (auto& p : root["packets"]) {
        if (!p.is_object() || !p.contains("stream_index") || !p["stream_index"].is_number()) continue;
        double pts = seconds(p, "pts_time", -1e18);
        if (pts < -1e17) continue;
        SmartPacket k;
        k.pts = pts - startTime;
        k.dts = seconds(p, "dts_time", pts) - startTime;
        k.dur = std::max(0.0, seconds(p, "duration_time", 0));
        k.key = text(p, "flags").starts_with("K");
        by[p["stream_index"].get<int>()].push_back(k);
    }
    return by;
}

Result<PacketsByStream> probePackets(const Context& ctx, const Tools& tools, const Media& m, double from, double to) {
    // An MPEG-TS (or program stream) seeks by decode time and ffprobe's seek may land after its
    // target: a keyframe's packet lies up to its reorder delay before the keyframe's own time,
    // and a second's slack keeps it. Containers with an index seek exactly, and the smart cut's
    // readers take the first packets read as those at `from`.
    if (m.timesMayJump()) from -= probeSeekSlack;
    // From the file's start when `from` is not above it: a seek there may land past the frames
    // an edit list shows first.
    const std::string interval = from <= 0 ? fmt::format("%{}", ffTime(to + m.StartTime))
                                           : fmt::format("{}%{}", ffTime(from + m.StartTime), ffTime(to + m.StartTime));
    auto out = command(ctx, tools.FFprobe,
                       {"-v", "error", "-read_intervals", interval, "-show_entries",
                        "packet=stream_index,pts_time,dts_time,duration_time,flags", "-of", "json", m.Path})
                   .output();
    if (!out) return fail(out.error());
    return parseSmartPackets(*out, m.StartTime);
}

Result<bool> probeFreshStart(const Context& ctx, const Tools& tools, const Media& m, const std::string& codec,
                             double at) {
    if (!m.Video) return failf("{} has no video", m.Name);
    // One packet, as the copy would take it, written as Annex B to read its NAL unit types.
    auto out = command(ctx, tools.FFmpeg,
                       {"-hide_banner", "-nostdin", "-v", "error", "-ss", ffTime(std::max(0.0, at)), "-i", m.Path, "-map",
                        fmt::format("0:{}", m.Video->Index), "-c:v", "copy", "-copypriorss", "0", "-frames:v", "1",
                        // The raw muxer with the bitstream filter the h264/hevc muxers would
                        // insert: a pared-down ffmpeg may have neither of those muxers.
                        "-bsf:v", codec == "hevc" ? "hevc_mp4toannexb" : "h264_mp4toannexb", "-f", "rawvideo", "-"})
                   .output();
    if (!out) return fail(out.error());
    auto fresh = startsFreshDecode(codec, *out);
    if (!fresh) return failf("no picture found at {} in {}", ffTime(at), m.Name);
    return *fresh;
}
