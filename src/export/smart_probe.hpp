#pragma once
// What a smart cut reads from its source besides the media record: the video stream's coding
// properties the re-encoded pieces must match, and the packets around the cut points.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "export/smart_plan.hpp"
#include "ffmpeg/tools.hpp"
#include "media/media.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

struct SmartVideoInfo {
    std::string codec;    // "h264" or "hevc"
    std::string profile;  // as ffprobe names it ("High", "Main 10")
    int level = 0;        // ffprobe's number: 41 for H.264 4.1, 123 for HEVC 4.1
    std::string pixFmt;
    std::string fieldOrder;
    std::string colorRange, colorSpace, colorTransfer, colorPrimaries;
    int rotation = 0;  // the display matrix's turn in degrees, as ffprobe gives it
    std::string extradata;  // the decoder configuration's bytes (avcC, hvcC)
    std::set<int> defaults;  // indexes of the source's streams flagged default
};

Result<SmartVideoInfo> parseSmartVideoInfo(std::string_view ffprobeJSON, int index);
Result<SmartVideoInfo> probeSmartVideo(const Context& ctx, const Tools& tools, const Media& m);

// Packets per stream index, in decode order, read from the keyframe at or before `from` until
// every stream has passed `to` (seconds from the source's start).
using PacketsByStream = std::map<int, std::vector<SmartPacket>>;
inline constexpr double probeSeekSlack = 1.0;  // seconds read before `from`
PacketsByStream parseSmartPackets(std::string_view ffprobeJSON, double startTime);
Result<PacketsByStream> probePackets(const Context& ctx, const Tools& tools, const Media& m, double from, double to);

// Whether the first picture shown at or after `at` (a keyframe's time, less half a millisecond)
// starts a fresh decode, so that a copy may begin there (see startsFreshDecode).
Result<bool> probeFreshStart(const Context& ctx, const Tools& tools, const Media& m, const std::string& codec,
                             double at);
