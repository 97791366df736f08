#pragma once
// The preview proxy job, apart from the job manager so it can be run and tested on its own.
#include <functional>
#include <string>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "media/media.hpp"

using ProgressReport = std::function<void(const std::string& speed, double fraction)>;

// "x.mp4" -> "x.<run tag>.part.mp4": the name a proxy has while this run writes it.
std::string proxyPartPath(const std::string& proxy);
// The complete ffmpeg argument list writing the proxy of `m` to `partPath`.
std::vector<std::string> proxyArgs(const Media& m, const std::string& partPath);
// Decodes a finished preview copy from end to end: an error when any frame fails to decode or
// it stops short of `duration` seconds.
Status checkProxyDecodes(const Tools& tools, const std::string& part, double duration, const Context& ctx);
// Writes the proxy under its part name and renames it into place; on any failure the part
// file is removed and no file is left. A copy that does not decode cleanly is a failure.
Status runProxyJob(const Tools& tools, const Media& m, const std::string& proxy, const Context& ctx,
                   const ProgressReport& report);
