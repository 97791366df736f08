#pragma once
// Animated GIF: a palette pass over the normalised frames, then a pass mapping the same
// frames onto that palette.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "util/error.hpp"

struct GifPasses {
    std::vector<std::string> palette;  // the runner appends the palette path
    std::vector<std::string> gif;      // the runner appends the (partial) output path
};

Result<GifPasses> gifArgs(const std::vector<clipJob>& clips, const ExportRequest& req, const std::string& palettePath);
