#pragma once
// Lossless clips that start on an H.264 recovery point rather than an IDR frame.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "media/store.hpp"
#include "util/context.hpp"

// A notice for each copied clip whose keyframe at or before In does not start a fresh decode
// (x264's open GOP marks recovery-point I-frames as keyframes): the copy shows the right frames,
// but the pictures after that keyframe name references from before the cut, which decoders
// report as errors. Nothing when the source's keyframes cannot be read in time.
std::vector<std::string> openGopCopyNotices(const Context& ctx, MediaStore& store, const std::vector<clipJob>& clips);
