#pragma once
// The H.264 decoder configuration of an MP4/MKV stream (avcC): how long its NAL length fields
// are and which parameter set ids it defines. A smart cut that keeps the source's configuration
// as the output's must give its re-encoded pieces ids the source does not use.
#include <optional>
#include <set>
#include <string>
#include <string_view>

struct AvcConfig {
    int lengthSize = 0;     // bytes in front of every NAL unit
    std::set<int> spsIds;   // seq_parameter_set_id of every SPS
    std::set<int> ppsIds;   // pic_parameter_set_id of every PPS
};

// ffprobe's "-show_data" dump ("00000000: 0164 000d ...  .d....") back to bytes.
std::string bytesFromHexDump(std::string_view dump);

// Empty when `bytes` is not an avcC record (Annex B extradata, truncated, another codec).
std::optional<AvcConfig> parseAvcConfig(std::string_view bytes);

// The NAL length field size of an avcC ("h264") or hvcC ("hevc") record; empty for anything else.
std::optional<int> configLengthSize(const std::string& codec, std::string_view bytes);

// Whether the first picture of an Annex B access unit ("h264" or "hevc") starts a fresh decode:
// an IDR (or HEVC BLA) picture, after which no picture refers to earlier ones and picture order
// counts start again. An H.264 recovery-point I picture or an HEVC CRA does neither: a copy that
// begins there after other pictures is misordered or dropped by decoders. Empty when no picture
// is found.
std::optional<bool> startsFreshDecode(const std::string& codec, std::string_view annexB);

// An id for both the SPS and the PPS of re-encoded pieces that the source uses for neither;
// empty when every id is taken.
std::optional<int> freeParameterSetId(const AvcConfig& c);
