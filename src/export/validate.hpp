#pragma once
// Checks of an export request before its job starts; every failure text is a reply message.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "ffmpeg/tools.hpp"
#include "media/store.hpp"
#include "util/error.hpp"

// Looks every clip's source up and clamps it to the source; fails on a missing source or a
// clip shorter than 10 ms.
Result<std::vector<clipJob>> resolveClips(const MediaStore& store, const std::vector<ExportClip>& clips);

// "video h264 High 1920x1080 yuv420p, audio aac 48000Hz 2ch": what a lossless join compares.
std::string formatSignature(const Media& m, bool allAudio);
// Empty, or why the clips' sources cannot be joined without re-encoding.
std::string copyCompatProblem(const std::vector<clipJob>& clips, bool allAudio);

// Smart export: H.264 or HEVC from MP4, MOV or MKV, audio the cut can copy, an output it can
// write, the encoder its edges need, and for a join one format (frame rate included).
Status validateSmart(const Tools& tools, const ExportRequest& req, const std::vector<clipJob>& clips,
                     const std::string& ext);

// `ext` is the output's lower-case extension without the dot. Both normalise fields of `req`.
Status validateEncode(const Tools& tools, ExportRequest& req, const std::string& ext);
Status validateGIF(ExportRequest& req, const std::string& ext);
