#pragma once
// Splitting each clip into pieces saved as separate files: every N seconds, at each chapter
// of the source (named after it), or by size. Copies move each inner cut to the keyframe at
// or before it, so the pieces still meet; smart cuts keep every cut where it was asked.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "ffmpeg/tools.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

struct SourceChapter {
    double start = 0;
    double end = 0;
    std::string title;
};

// The source's chapters, read with ffprobe, in order.
Result<std::vector<SourceChapter>> readChapters(const Context& ctx, const Tools& tools, const Media& m);

// Checks "split": one way only, with a sensible amount.
Status validateSplit(const ExportRequest& req);

// The pieces of `clip` cut at `cuts` (seconds from the source's start, ascending), each named
// by `titles[k]` when given (one per piece); cuts that would leave a sliver are skipped.
std::vector<clipJob> splitAt(const clipJob& clip, const std::vector<double>& cuts,
                             const std::vector<std::string>& titles = {});

// The length of a piece of at most `megabytes` of a source read at `bitRate` bits per second.
double pieceLengthForSize(double megabytes, long long bitRate);

// Every clip cut into its pieces as `req.Split` asks; clips without a cut stay whole.
Result<std::vector<clipJob>> splitClips(const Context& ctx, const Tools& tools, const ExportRequest& req,
                                        const std::vector<clipJob>& clips);

// Ends each copied piece where the next piece of its clip starts, at that piece's keyframe.
// `cutPoint` is where a copy of a clip begins.
template <class CutPoint>
void meetAtKeyframes(std::vector<clipJob>& pieces, const CutPoint& cutPoint) {
    for (size_t j = 1; j < pieces.size(); j++)
        if (pieces[j].continues) {
            const double at = cutPoint(pieces[j]);
            if (at > pieces[j - 1].in + 0.001) pieces[j - 1].out = at;
        }
}
