#include "export/gif.hpp"

#include <fmt/format.h>

#include "export/reencode.hpp"
#include "ffmpeg/tools.hpp"

Result<GifPasses> gifArgs(const std::vector<clipJob>& clips, const ExportRequest& req, const std::string& palettePath) {
    auto fmtr = frameFormat(clips, req.Height, req.FPS);
    if (!fmtr) return fail(fmtr.error());
    graphFormat f = *fmtr;
    f.PixFmt = "bgra";
    f.CaptionSize = req.CaptionSize;
    f.CaptionStyle = req.CaptionStyle;
    auto g = joinGraph(clips, f);

    GifPasses p;
    p.palette = ffmpegBaseArgs();
    p.palette.insert(p.palette.end(), g.inputs.begin(), g.inputs.end());
    // The palette appears only at the end; a copy of the frames into a null output moves
    // ffmpeg's output time along, so the pass reports progress like the others.
    p.palette.insert(p.palette.end(), {"-filter_complex", g.graph + ";[outv]split[pv][tv];[pv]palettegen[pal]", "-map",
                                       "[tv]", "-f", "null", "-", "-map", "[pal]", "-frames:v", "1", "-update", "1"});

    p.gif = ffmpegBaseArgs();
    p.gif.insert(p.gif.end(), g.inputs.begin(), g.inputs.end());
    p.gif.insert(p.gif.end(),
                 {"-i", palettePath, "-filter_complex",
                  fmt::format("{};[outv][{}:v]paletteuse=dither={}:diff_mode=rectangle[gif]", g.graph, g.nextInput,
                              req.Dither),
                  "-map", "[gif]", "-loop", req.Loop ? "0" : "-1"});
    return p;
}
