/*
 * Turns a posted export request into resolved clips, output paths and warnings, or the first error
 * found. The steps build on each other: clips are resolved first because a relative output is
 * placed beside the first one's source, a split then replaces the clip list, and the later checks
 * and the output names work on the final list. The validators may change the request in place, so
 * a copy taken at the start shows at the end which settings were replaced.
 */
#include "export/prepare.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "export/audio_only.hpp"
#include "export/captions.hpp"
#include "export/disk_space.hpp"
#include "export/formats.hpp"
#include "export/loudness.hpp"
#include "export/names.hpp"
#include "export/rotate.hpp"
#include "export/split.hpp"
#include "export/track_select.hpp"
#include "export/validate.hpp"
#include "fs/paths.hpp"
#include "media/probe.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {

// The lower-case extension without its dot.
std::string exportOutputExtension(const std::string& path) {
    std::string ext = pathExt(path);
    return toLower(ext.empty() ? ext : ext.substr(1));
}

// Clips that reach past their source are cut at its end; say so, since the marks say otherwise.
void noteClampedClips(const std::vector<ExportClip>& asked, const std::vector<clipJob>& clips,
                      std::vector<std::string>& warnings) {
    // Pairs the lists by index, so it must run before a split replaces the clips. The 0.001 s
    // margin keeps rounding from raising a warning.
    for (size_t i = 0; i < clips.size() && i < asked.size(); i++)
        if (asked[i].Out > clips[i].out + 0.001)
            warnings.push_back(fmt::format("clip {} ends at {:.3f} s, after the end of {} ({:.3f} s); it stops there",
                                           i + 1, asked[i].Out, clips[i].m->Name, clips[i].out));
}

// Settings the validators replaced with their defaults.
void noteReplacedSettings(const ExportRequest& asked, const ExportRequest& used, std::vector<std::string>& warnings) {
    // Compares just the settings the chosen mode uses, so a replaced value that has no effect
    // stays unmentioned.
    if (used.Mode == ExportMode::Gif && asked.Dither != used.Dither)
        warnings.push_back(fmt::format("unknown GIF dithering {}; {} is used", goQuote(asked.Dither), used.Dither));
    if (used.Mode == ExportMode::Encode) {
        if (asked.Quality != used.Quality)
            warnings.push_back(fmt::format("quality {} is out of range for {}; {} is used", asked.Quality, used.VCodec,
                                           used.Quality));
        if (!used.NoAudio && asked.ABitrate != used.ABitrate)
            warnings.push_back(fmt::format("audio bitrate {} kb/s is out of range; {} kb/s is used", asked.ABitrate,
                                           used.ABitrate));
    }
}

}  // namespace

std::string exportOutputPath(const std::string& output, const std::vector<clipJob>& clips) {
    std::string trimmed = trim(output);
    if (trimmed.empty()) return "";
    // "out.mp4" with a first clip from /videos/a.mkv becomes /videos/out.mp4. A path with a root
    // name, such as C:out.mp4 on Windows, is not absolute either, but it names its own drive and
    // is left to absolutePath.
    if (!fsPath(trimmed).is_absolute() && !fsPath(trimmed).has_root_name() && !clips.empty() && clips[0].m)
        trimmed = pathText(fsPath(clips[0].m->Path).parent_path() / fsPath(trimmed));
    auto abs = absolutePath(trimmed);
    return abs ? *abs : "";
}

Result<PreparedExport> prepareExport(const MediaStore& store, ExportRequest& req) {
    const Tools& tools = *store.tools;
    // Must be copied before the validators touch `req`, or the comparison at the end would find no
    // difference.
    const ExportRequest asked = req;

    if (auto st = acceptPath("output", req.Output); !st) return fail(st.error());
    for (auto& [id, path] : req.Captions)
        if (auto st = acceptPath("captions", path); !st) return fail(st.error());

    PreparedExport p;
    auto clips = resolveClips(store, req.Clips);
    if (!clips) return fail(clips.error());
    p.clips = std::move(*clips);
    // A source reported as not found does not end the check here; other errors do.
    for (auto& c : p.clips)
        if (auto st = platform::requireRegularFile(c.m->Path); !st && !st.error().notFound()) return fail(st.error());

    p.output = exportOutputPath(req.Output, p.clips);
    if (p.output.empty()) return failf("choose where to save the export");
    const std::string ext = exportOutputExtension(p.output);

    const std::string folder = pathText(fsPath(p.output).parent_path());
    std::error_code ec;
    // The error_code overload reports through `ec` instead of throwing, so a folder that cannot be
    // examined gets the same message as a missing one.
    if (!fs::is_directory(fsPath(folder), ec)) return failf("the output folder does not exist: {}", folder);

    noteClampedClips(asked.Clips, p.clips, p.warnings);
    // A split makes a file of each piece of each clip.
    if (req.Split.asked()) {
        if (auto st = validateSplit(req); !st) return fail(st.error());
        // No context is handed in, so the split gets one of its own, which bounds its work to 30
        // seconds.
        auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
        auto pieces = splitClips(ctx, tools, req, p.clips);
        if (!pieces) return fail(pieces.error());
        p.clips = std::move(*pieces);
        // Pieces are separate files, so everything below, from the join checks to the output
        // names, must see an unjoined export.
        req.Join = false;
    }

    // Tested ahead of the mode, so a sound-only request is judged by the audio rules whatever mode
    // it names.
    if (req.NoVideo) {
        keepSoundOnly(p.clips);
        if (auto st = validateAudioOnly(tools, req, p.clips, ext); !st) return fail(st.error());
    } else if (req.Mode == ExportMode::Gif) {
        if (auto st = validateGIF(req, ext); !st) return fail(st.error());
    } else if (req.Mode == ExportMode::Copy) {
        if (!isCopyExt(ext)) return failf("unsupported output type {} for lossless export", goQuote("." + ext));
        if (req.Join && p.clips.size() >= 2) {
            // Joined copies share one set of streams without re-encoding, so the clips must match.
            // The second argument asks about all audio tracks when they are wanted and audio is
            // not switched off.
            auto problem = copyCompatProblem(p.clips, req.AllAudio && !req.NoAudio);
            if (!problem.empty()) return fail(Error(problem));
        }
    } else if (req.Mode == ExportMode::Smart) {
        if (auto st = validateSmart(tools, req, p.clips, ext); !st) return fail(st.error());
    } else if (req.Mode == ExportMode::Encode) {
        if (auto st = validateEncode(tools, req, ext); !st) return fail(st.error());
    } else {
        return failf("unknown export mode");
    }

    if (auto st = validateTrackChoice(req, p.clips); !st) return fail(st.error());
    if (auto st = validateLevel(req); !st) return fail(st.error());
    const bool copied = req.Mode == ExportMode::Copy || req.Mode == ExportMode::Smart;
    if (auto st = checkRotations(p.clips, req.Join, copied, "." + ext, p.warnings); !st) return fail(st.error());

    // Copies are as large as what they copy: refused when they cannot fit. A re-encode's size
    // depends on its settings, so there the same estimate is only a warning; a GIF's is none.
    if (req.Mode != ExportMode::Gif) {
        // When the free space cannot be read, the check is skipped and the export goes on.
        if (auto free = freeBytesAt(folder)) {
            if (auto problem = spaceProblem(sourceBytesOf(p.clips), *free, folder)) {
                if (req.Mode != ExportMode::Encode) return fail(Error(*problem));
                p.warnings.push_back("the export may not fit: " + *problem);
            }
        }
    }

    if (auto st = attachCaptions(req, p.clips, tools.hasFilter("subtitles")); !st) return fail(st.error());

    // A join writes one file whatever the number of clips; otherwise each clip needs its own, and
    // the loop below pairs outputs with clips by index.
    p.outputs = req.Join ? std::vector<std::string>{p.output} : numberedOutputs(p.output, static_cast<int>(p.clips.size()));
    if (!req.Join)
        for (size_t i = 0; i < p.outputs.size(); i++) p.outputs[i] = withClipName(p.outputs[i], p.clips[i].name);

    // Runs on the final names and holds each output against the sources of all clips, not just its
    // own: writing clip 1's file could otherwise destroy the source that clip 2 still has to read.
    for (auto& o : p.outputs)
        for (auto& c : p.clips)
            if (samePath(o, c.m->Path, platform::namesFoldCase()) || sameFile(o, c.m->Path))
                return failf("the output would overwrite a source video: {}", o);

    noteReplacedSettings(asked, req, p.warnings);
    return p;
}
