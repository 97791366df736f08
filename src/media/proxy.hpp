#pragma once
// The preview proxy job, apart from the job manager so it can be run and tested on its own.
#include <functional>
#include <string>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "media/media.hpp"

using ProgressReport = std::function<void(const std::string& speed, double fraction)>;

// "x.mp4" -> "x.part.mp4": the name a proxy has while it is being written.
std::string proxyPartPath(const std::string& proxy);
// The complete ffmpeg argument list writing the proxy of `m` to `partPath`.
std::vector<std::string> proxyArgs(const Media& m, const std::string& partPath);
// Writes the proxy under its part name and renames it into place; on any failure the part
// file is removed and no file is left.
Status runProxyJob(const Tools& tools, const Media& m, const std::string& proxy, const Context& ctx,
                   const ProgressReport& report);
