#pragma once
// A source read by a child through the file Trimora opened and checked, not through its path:
// the check and the read are then one file, and a FIFO or another file put at the path later
// is never what ffmpeg opens (a FIFO would hold a decode slot, and its ffmpeg, for ever).
#include <memory>

#include "media/media.hpp"
#include "platform/platform.hpp"
#include "util/error.hpp"

struct HeldSource {
    std::unique_ptr<platform::InputFile> file;  // open for as long as this lives
    Media view;                                 // the record, its Path the child's name for the file
};

// Fails for anything but a regular file (a missing one with a not-found error).
Result<HeldSource> holdSource(const Media& m);
