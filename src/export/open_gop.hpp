#pragma once
// Lossless clips that start on an H.264 recovery point rather than an IDR frame.
#include <optional>
#include <string>
#include <vector>

#include "export/records.hpp"
#include "media/store.hpp"
#include "util/context.hpp"

struct OpenGopCopyVerdict {
    // A clip that starts a file there shows the right frames, but the pictures after that
    // keyframe name references from before the cut, which decoders report as errors: a notice.
    std::vector<std::string> notices;
    // A joined clip after the first cannot start there: with no IDR to reset the picture order,
    // decoders mix its frames with the previous clip's.
    std::optional<std::string> refusal;
};

// Reads the keyframe each copied H.264 clip starts on (x264's open GOP marks recovery-point
// I-frames as keyframes). Says nothing of a clip whose source's keyframes cannot be read.
// `refusalOnly` reads only the clips that could be refused (the export itself, which the
// check's notices have preceded).
OpenGopCopyVerdict checkOpenGopCopies(const Context& ctx, MediaStore& store, const ExportRequest& req,
                                      const std::vector<clipJob>& clips, bool refusalOnly = false);
