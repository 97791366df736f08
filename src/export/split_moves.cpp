/*
 * Works out how much earlier each piece of a lossless split will start than asked, and words a
 * warning about it. splitMoves reads the keyframes once per source, has pieceStartMoves measure
 * each piece against its copy's cut point, and passes the result to splitMovesWarning.
 */
#include "export/split_moves.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "export/lossless.hpp"
#include "util/strings.hpp"

namespace {

// A move shorter than this is the keyframe's own rounding, not a move.
constexpr double noticedMove = 0.0015;
// Listed one by one up to this many; more are summed up.
constexpr size_t listedMoves = 4;

}  // namespace

// Pieces that begin a clip are left out, though their moves stay in the caller's list. Numbers
// follow the place among all pieces: a second piece moved by 0.48 s reads "file 2 0.48 s". From
// five moved pieces on, only their count and the largest move are given.
std::string splitMovesWarning(const std::vector<clipJob>& pieces, const std::vector<double>& moves) {
    std::vector<std::string> listed;
    double largest = 0;
    size_t count = 0;
    for (size_t i = 0; i < pieces.size() && i < moves.size(); i++) {
        if (!pieces[i].continues || moves[i] < noticedMove) continue;
        count++;
        largest = std::max(largest, moves[i]);
        listed.push_back(fmt::format("file {} {:.2f} s", i + 1, moves[i]));
    }
    if (count == 0) return "";
    const std::string which = count <= listedMoves ? join(listed, ", ")
                                                   : fmt::format("{} files up to {:.2f} s", count, largest);
    return fmt::format("a lossless split starts each piece at the keyframe at or before its cut, so the pieces start "
                       "earlier than asked ({}); Smart cuts them exactly",
                       which);
}

Result<SplitMoves> splitMoves(const Context& ctx, MediaStore& store, const ExportRequest& req, const PreparedExport& p) {
    SplitMoves r;
    if (req.Mode != ExportMode::Copy || !req.Split.asked()) return r;
    std::map<std::string, std::vector<double>> keyframes;
    for (auto& c : p.clips) {
        if (!c.m->Video || keyframes.contains(c.m->ID)) continue;
        auto kf = store.keyframes(ctx, *c.m);
        // A cancelled read must end here, or it would pass for a source whose keyframes are
        // unknown.
        if (ctx.done()) return fail(ctx.err());
        // Unknown keyframes: the export cuts where asked then too.
        keyframes[c.m->ID] = kf && *kf ? **kf : std::vector<double>{};
    }
    r.moves = pieceStartMoves(p.clips, [&keyframes](const clipJob& c) {
        auto it = keyframes.find(c.m->ID);
        // Sources without video have no entry and start where asked, a move of 0.
        return it == keyframes.end() ? c.in : copyCutPoint(c, it->second);
    });
    if (auto w = splitMovesWarning(p.clips, r.moves); !w.empty()) r.warnings.push_back(w);
    return r;
}
