#include "export/remux.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "export/lossless.hpp"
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

void fromJSON(const nlohmann::json& j, RemuxRequest& r) {
    if (!j.is_object()) throw std::invalid_argument("the request must be a JSON object");
    getOptional(j, "src", r.Src);
    getOptional(j, "output", r.Output);
    getOptional(j, "overwrite", r.Overwrite);
    getOptional(j, "noAudio", r.NoAudio);
    getOptional(j, "allAudio", r.AllAudio);
}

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
    const std::string ext = toLower(pathExt(p.output));
    if (ext != ".mkv" && ext != ".mp4" && ext != ".mov")
        return failf("remux writes .mkv, .mp4 or .mov files, not {}", goQuote(ext.empty() ? "(no extension)" : ext));
    std::error_code ec;
    const std::string folder = pathText(fsPath(p.output).parent_path());
    if (!std::filesystem::is_directory(fsPath(folder), ec)) return failf("the output folder does not exist: {}", folder);
    if (samePath(p.output, p.m->Path, platform::namesFoldCase()) || sameFile(p.output, p.m->Path))
        return failf("the output would overwrite a source video: {}", p.output);
    return p;
}

std::vector<std::string> remuxArgs(const Media& m, const RemuxRequest& req, const std::string& ext) {
    std::vector<std::string> a = ffmpegBaseArgs();
    a.insert(a.end(), {"-i", m.Path});
    if (m.Video) a.insert(a.end(), {"-map", fmt::format("0:{}", m.Video->Index)});
    if (!req.NoAudio)
        for (size_t i = 0; i < m.Audio.size() && (i == 0 || req.AllAudio); i++)
            a.insert(a.end(), {"-map", fmt::format("0:{}", m.Audio[i].Index)});
    a.insert(a.end(), {"-c", "copy"});
    ExportRequest whole;
    whole.NoAudio = req.NoAudio;
    whole.AllAudio = req.AllAudio;
    auto subs = keptSubtitleArgs(keptTracks(whole, m, ext), ext);
    a.insert(a.end(), subs.begin(), subs.end());
    a.insert(a.end(), {"-map_metadata", "0"});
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
    auto args = remuxArgs(held->view, req, ext);
    auto staged = StagedOutput::create(p.output);
    if (!staged) return fail(staged.error());
    args.push_back(staged->path());
    const double length = p.m->Duration;
    auto progress = [&ctl, length](const std::string& speed, double t) { ctl.progress(speed, length > 0 ? t / length : 0); };
    if (auto st = store.tools->runFFmpeg(ctx, args, progress); !st) return st;
    if (auto st = checkOutputLength(ctx, *store.tools, staged->path(), length); !st) return st;
    if (auto st = staged->commit(); !st) return st;
    ctl.addOutput(p.output);
    return ok();
}
