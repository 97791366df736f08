#include "export/handler.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "export/captions.hpp"
#include "export/formats.hpp"
#include "export/names.hpp"
#include "export/runner.hpp"
#include "export/validate.hpp"
#include "http/json_reply.hpp"
#include "media/probe.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
// Held from the running-export check to the job's start, so two requests arriving together
// cannot both pass the check.
std::mutex startMu;

// The lower-case extension without its dot.
std::string outputExtension(const std::string& path) {
    std::string ext = pathExt(path);
    return toLower(ext.empty() ? ext : ext.substr(1));
}
}  // namespace

void handleExport(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    const Tools& tools = *store.tools;
    if (!tools.ok()) return writeError(w, 503, "ffmpeg/ffprobe not found");

    ExportRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());

    if (auto st = checkPathChars("output", req.Output); !st) return writeError(w, 400, st.error().message());
    for (auto& [id, path] : req.Captions)
        if (auto st = checkPathChars("captions", path); !st) return writeError(w, 400, st.error().message());

    std::unique_lock lock(startMu);
    if (jobs.anyRunning(JobKind::Export)) return writeError(w, 409, "an export is already running");

    auto clips = resolveClips(store, req.Clips);
    if (!clips) return writeError(w, 400, clips.error().message());
    for (auto& c : *clips)
        if (auto st = platform::requireRegularFile(c.m->Path); !st && !st.error().notFound())
            return writeError(w, 400, st.error().message());

    std::string trimmed = trim(req.Output);
    if (trimmed.empty()) return writeError(w, 400, "choose where to save the export");
    auto abs = absolutePath(trimmed);
    if (!abs) return writeError(w, 400, "choose where to save the export");
    const std::string output = *abs;
    const std::string ext = outputExtension(output);

    const std::string folder = pathText(fsPath(output).parent_path());
    std::error_code ec;
    if (!fs::is_directory(fsPath(folder), ec)) return writeError(w, 400, "the output folder does not exist: " + folder);

    if (req.Mode == ExportMode::Gif) {
        if (auto st = validateGIF(req, ext); !st) return writeError(w, 400, st.error().message());
    } else if (req.Mode == ExportMode::Copy) {
        if (!isCopyExt(ext))
            return writeError(w, 400, fmt::format("unsupported output type {} for lossless export", goQuote("." + ext)));
        if (req.Join && clips->size() >= 2) {
            auto problem = copyCompatProblem(*clips, req.AllAudio && !req.NoAudio);
            if (!problem.empty()) return writeError(w, 400, problem);
        }
    } else if (req.Mode == ExportMode::Smart) {
        if (auto st = validateSmart(tools, req, *clips, ext); !st) return writeError(w, 400, st.error().message());
    } else if (req.Mode == ExportMode::Encode) {
        if (auto st = validateEncode(tools, req, ext); !st) return writeError(w, 400, st.error().message());
    } else {
        return writeError(w, 400, "unknown export mode");
    }

    if (auto st = attachCaptions(req, *clips, tools.hasFilter("subtitles")); !st)
        return writeError(w, 400, st.error().message());

    std::vector<std::string> outputs =
        req.Join ? std::vector<std::string>{output} : numberedOutputs(output, static_cast<int>(clips->size()));
    if (!req.Join)
        for (size_t i = 0; i < outputs.size(); i++) outputs[i] = withClipName(outputs[i], (*clips)[i].name);

    for (auto& o : outputs)
        for (auto& c : *clips)
            if (samePath(o, c.m->Path, platform::namesFoldCase()) || sameFile(o, c.m->Path))
                return writeError(w, 400, "the output would overwrite a source video: " + o);

    if (!req.Overwrite) {
        Json exists = Json::array();
        for (auto& o : outputs) {
            std::error_code sec;
            if (fs::exists(fs::symlink_status(fsPath(o), sec))) exists.push_back(o);
        }
        if (!exists.empty()) return writeErrorData(w, 409, "output file already exists", Json{{"exists", exists}});
    }

    std::string title = req.Join ? pathText(fsPath(output).filename()) : fmt::format("{} files", outputs.size());
    logLine("export started: {} clip(s), mode={}, join={} -> {}", clips->size(), exportModeText(req.Mode), req.Join, goQuote(output));

    // The job owns the request and the clips from here on.
    auto job = [&store, req = std::move(req), clips = std::move(*clips), outputs](const Context& ctx,
                                                                                 JobCtl& ctl) mutable {
        return runExport(ctx, ctl, store, req, clips, outputs);
    };
    std::string id = jobs.start(JobKind::Export, title, "", std::move(job));
    lock.unlock();

    Json reply;
    reply["jobId"] = id;
    reply["outputs"] = outputs;
    writeJSON(w, reply);
}
