#pragma once
// What a lossless export tells the user before it runs: where a clip's copy cannot end at Out
// (its output cannot hide the later frame the last B-frames need), the time it really ends.
#include <optional>
#include <string>
#include <vector>

#include "export/prepare.hpp"
#include "media/store.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

struct CopyEnds {
    std::vector<std::optional<double>> ends;  // per clip: where the copy ends (source seconds), or none at Out
    std::vector<std::string> warnings;        // one per clip that ends early
};

// Reads the packets around each clip's Out as the export will. Empty for other modes.
Result<CopyEnds> losslessEnds(const Context& ctx, MediaStore& store, const ExportRequest& req, const PreparedExport& p);
