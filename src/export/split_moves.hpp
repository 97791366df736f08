#pragma once
// What a lossless split tells the user before it runs: a copied piece starts at the keyframe
// at or before its cut, so each piece's start moves back by as much.
#include <string>
#include <vector>

#include "export/prepare.hpp"
#include "media/store.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

struct SplitMoves {
    std::vector<double> moves;          // per output: seconds its piece starts before the time asked
    std::vector<std::string> warnings;  // about the pieces a cut inside a clip moves
};

// Seconds each of `pieces` starts early when it starts at `cutPoint`, never below 0.
template <class CutPoint>
std::vector<double> pieceStartMoves(const std::vector<clipJob>& pieces, const CutPoint& cutPoint) {
    std::vector<double> moves;
    for (auto& p : pieces) moves.push_back(std::max(0.0, p.in - cutPoint(p)));
    return moves;
}

// The warning about the pieces that continue a clip and start early ("" when none moves).
std::string splitMovesWarning(const std::vector<clipJob>& pieces, const std::vector<double>& moves);

// Reads the keyframes the export will cut at. Empty unless `req` is a lossless split.
Result<SplitMoves> splitMoves(const Context& ctx, MediaStore& store, const ExportRequest& req, const PreparedExport& p);
