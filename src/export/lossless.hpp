#pragma once
// Stream-copy command lines: a clip cut from the keyframe at or before its In point.
#include <string>
#include <vector>

#include "export/records.hpp"

// Arguments that cut `clip` without re-encoding, without the output path. `keyframes` are
// ascending seconds from the source's start; empty when unknown (the clip is cut at its start).
std::vector<std::string> copyClipArgs(const clipJob& clip, const ExportRequest& req, const std::vector<double>& keyframes);

// Container options for an output with extension `ext` (with its dot, any case); `final` is
// false for a segment of a join.
std::vector<std::string> copyOutputArgs(const std::string& ext, bool final);

// The join of the segments listed in `listFile`, without the output path.
std::vector<std::string> concatArgs(const std::string& listFile, const std::string& ext);
