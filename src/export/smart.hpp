#pragma once
// Smart export: each clip re-encoded only from In to its first keyframe and from its last
// keyframe to Out (where a copy cannot end there), the rest stream-copied. Video pieces are
// written as MP4 on a 90 kHz clock (audio pieces as NUT), joined by the concat reader with every
// piece's length given, and remuxed into the output; every piece's decode times are shifted to
// one common delay so the joined timeline rises strictly across the seams. When all clips share
// one H.264 configuration the output keeps it and copied packets stay the source's bytes; the
// re-encoded pieces carry their parameter sets in band under an id of their own.
#include <cstddef>
#include <string>
#include <vector>

#include "export/passes.hpp"
#include "export/records.hpp"
#include "export/smart_plan.hpp"
#include "export/smart_probe.hpp"
#include "export/smart_read.hpp"
#include "util/error.hpp"

// Encoder options for pieces that must play in one stream with the copied source: same
// encoder family, profile, level, pixel format and colour; no B-frames, so the pieces' decode
// times can be moved freely ahead of their presentation times.
Result<std::vector<std::string>> smartEncoderArgs(const SmartVideoInfo& v);

// "-tag:v avc3" / "hev1" for MP4 and MOV outputs (their parameter sets differ between pieces).
std::vector<std::string> smartTagArgs(const std::string& codec, const std::string& ext);

// The passes of one smart output, as data for the runner: the pieces (one group), the lists and
// subtitle files their join reads, and the join that writes the output.
struct SmartOutputPlan {
    std::vector<Pass> pieces;
    std::vector<PlannedFile> files;   // written once the pieces are
    std::vector<std::string> output;  // the join's arguments, but for the output's path
    double outputWeight = 0;          // seconds of progress for the join
    std::string outputStep;
    std::vector<double> lengths;      // the clips' lengths in the output (for chapters)
};

// Plans the clips as one output from what was read of them. `workDir` is the empty folder the
// pieces go to. `clipBase` and `clipCount` number the clips in step and error texts. The pieces
// take the clips' duration of progress, the join as much again. Pure: no file is touched.
Result<SmartOutputPlan> planSmartOutput(const ExportRequest& req, const std::vector<clipJob>& clips,
                                        const SmartReads& reads, const std::string& ext, const std::string& workDir,
                                        size_t clipBase, size_t clipCount);
