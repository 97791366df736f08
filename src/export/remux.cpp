/*
 * Copies a whole source into an MKV, MP4 or MOV container by building one ffmpeg stream-copy
 * command and running it. A request is parsed from JSON, then prepareRemux turns it into a loaded
 * source plus an absolute output path, and runRemux needs that result. Track choice goes through
 * the export's own rules: the request is recast as an ExportRequest both when it is validated and
 * when the arguments are built, so the two steps judge the same choice. The output appears under
 * its final name only after the copy has passed its length check.
 */
#include "export/remux.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "export/lossless.hpp"
#include "export/mp4_edit.hpp"
#include "export/names.hpp"
#include "export/output_check.hpp"
#include "export/staging.hpp"
#include "export/track_select.hpp"
#include "fs/paths.hpp"
#include "media/held_source.hpp"
#include "media/probe.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

// Throws on anything but a JSON object, unlike the functions below, which return their errors; a
// caller has to catch it.
void fromJSON(const nlohmann::json& j, RemuxRequest& r) {
    if (!j.is_object()) throw std::invalid_argument("the request must be a JSON object");
    getOptional(j, "src", r.Src);
    getOptional(j, "output", r.Output);
    getOptional(j, "overwrite", r.Overwrite);
    getOptional(j, "noAudio", r.NoAudio);
    getOptional(j, "allAudio", r.AllAudio);
    readTrackPicks(j, r.Tracks);
}

namespace {

// The export request whose track rules a remux of the source follows.
ExportRequest remuxTrackRules(const RemuxRequest& req) {
    ExportRequest whole;
    whole.NoAudio = req.NoAudio;
    whole.AllAudio = req.AllAudio;
    whole.Tracks = req.Tracks;
    return whole;
}

}  // namespace

Result<PreparedRemux> prepareRemux(const MediaStore& store, const RemuxRequest& req) {
    if (auto st = acceptPath("output", req.Output); !st) return fail(st.error());
    PreparedRemux p;
    p.m = store.get(req.Src);
    if (!p.m) return failf("source video is not loaded");
    const std::string trimmed = trim(req.Output);
    if (trimmed.empty()) return failf("choose where to save the remuxed file");
    auto abs = absolutePath(trimmed);
    if (!abs) return failf("choose where to save the remuxed file");
    p.output = *abs;
    // Lowered for the comparison only: "Clip.MKV" is accepted and p.output keeps its capitals.
    const std::string ext = toLower(pathExt(p.output));
    if (ext != ".mkv" && ext != ".mp4" && ext != ".mov")
        return failf("remux writes .mkv, .mp4 or .mov files, not {}", goQuote(ext.empty() ? "(no extension)" : ext));
    std::error_code ec;
    const std::string folder = pathText(fsPath(p.output).parent_path());
    // With `ec` passed, a folder that cannot be examined counts as missing instead of throwing.
    if (!std::filesystem::is_directory(fsPath(folder), ec)) return failf("the output folder does not exist: {}", folder);
    if (samePath(p.output, p.m->Path, platform::namesFoldCase()) || sameFile(p.output, p.m->Path))
        return failf("the output would overwrite a source video: {}", p.output);
    // Carries just the source, which ties the request's track choice to this file for validation.
    clipJob whole;
    whole.m = p.m;
    if (auto st = validateTrackChoice(remuxTrackRules(req), {whole}); !st) return fail(st.error());
    return p;
}

std::vector<std::string> remuxArgs(const Media& m, const RemuxRequest& req, const std::string& ext) {
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), {"-i", m.Path});
    // Explicit maps switch off ffmpeg's own stream selection, so a stream not mapped here or by
    // the subtitle arguments is left out. The index counts all streams of the input: Index 2 gives
    // "0:2".
    if (m.Video) a.insert(a.end(), {"-map", fmt::format("0:{}", m.Video->Index)});
    const KeptTracks kept = keptTracks(remuxTrackRules(req), m, ext);
    for (auto& s : kept.audio) a.insert(a.end(), {"-map", fmt::format("0:{}", s.Index)});
    a.insert(a.end(), {"-c", "copy"});
    auto subs = keptSubtitleArgs(kept, ext);
    a.insert(a.end(), subs.begin(), subs.end());
    a.insert(a.end(), {"-map_metadata", "0"});
    // A choice sets every kept track's default flag; without one the source's flags stay as copied.
    if (kept.chosen) {
        auto tags = keptTracksTagArgs(m, kept, !subs.empty(), ext);
        a.insert(a.end(), tags.begin(), tags.end());
    }
    auto more = copyOutputArgs(ext, true);
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

Status runRemux(const Context& ctx, JobCtl& ctl, MediaStore& store, const PreparedRemux& p, const RemuxRequest& req) {
    // The file that was checked, held open: another put at its path meanwhile is never read.
    auto held = holdSource(*p.m);
    if (!held) return fail(held.error());
    ctl.step("Remuxing");
    const std::string ext = pathExt(p.output);
    // Built from the held view, not p.m, so `held` must outlive the ffmpeg run.
    auto args = remuxArgs(held->view, req, ext);
    auto staged = StagedOutput::create(p.output);
    if (!staged) return fail(staged.error());
    // ffmpeg applies output options to the file named after them, so the path goes last.
    args.push_back(staged->path());
    const double length = p.m->Duration;
    // A fraction of the source's length: 30 s of 120 s reports 0.25. An unknown length of 0
    // reports 0 rather than dividing by it.
    auto progress = [&ctl, length](const std::string& speed, double t) { ctl.progress(speed, length > 0 ? t / length : 0); };
    if (auto st = store.tools->runFFmpeg(ctx, args, progress); !st) return st;
    // As in exports: an MP4's chapters stay in its chapter list, not as an extra data track.
    if (const std::string e = toLower(ext); e == ".mp4" || e == ".m4v")
        if (auto st = dropChapterTrack(staged->path()); !st) return st;
    if (auto st = checkOutputLength(ctx, *store.tools, staged->path(), length); !st) return st;
    if (auto st = staged->commit(); !st) return st;
    ctl.addOutput(p.output);
    return ok();
}
