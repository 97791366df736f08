/*
 * Serves two requests: one turns a list of clips into a timeline file on disk, the other reads
 * such a file back into clips measured in seconds. Both parse the JSON body, resolve the path
 * through timelinePath and answer with an error at the first step that fails. Export builds the
 * cut from the media store and writes the file only after the checks have passed and the whole
 * text exists. Import hands the bytes to the format readers with a lookup that can probe media and
 * add it to the store. Clips a reader could not place do not fail the import but come back as a
 * list of problems.
 */
#include "timeline/handler.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "export/names.hpp"
#include "export/records.hpp"
#include "fs/paths.hpp"
#include "http/json_reply.hpp"
#include "media/probe.hpp"
#include "media/store.hpp"
#include "timeline/cut.hpp"
#include "timeline/rational.hpp"
#include "timeline/sources.hpp"
#include "timeline/timeline.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {

// 20,971,520 bytes; a file of exactly this size is still accepted.
constexpr uintmax_t kMaxTimelineFile = 20 * 1024 * 1024;

struct TimelineExportRequest {
    std::string format;
    std::string version;
    std::vector<ExportClip> clips;
    std::string path;
};

void fromJSON(const nlohmann::json& j, TimelineExportRequest& r) {
    if (!j.is_object()) throw std::invalid_argument("the request must be a JSON object");
    getOptional(j, "format", r.format);
    getOptional(j, "version", r.version);
    getOptional(j, "path", r.path);
    // A missing or null list leaves clips empty, while a value of another type than an array
    // throws.
    if (auto it = j.find("clips"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("\"clips\" must be a list");
        for (auto& e : *it) {
            ExportClip c;
            fromJSON(e, c);
            r.clips.push_back(std::move(c));
        }
    }
}

struct TimelineImportRequest {
    std::string path;
};
void fromJSON(const nlohmann::json& j, TimelineImportRequest& r) { getOptional(j, "path", r.path); }

// The request's file path, absolute and naming no folder.
Result<std::string> timelinePath(const std::string& given) {
    if (auto st = acceptPath("path", given); !st) return fail(st.error());
    std::string path = trim(given);
    if (path.empty()) return failf("missing path");
    auto abs = absolutePath(path);
    if (!abs) return fail(abs.error());
    std::error_code ec;
    // With the error code overload, a path that does not exist yet yields false instead of
    // throwing, so a new export file gets through.
    if (fs::is_directory(fsPath(*abs), ec)) return failf("{} is a folder", *abs);
    return *abs;
}

Result<std::string> readSmallFile(const std::string& path) {
    std::error_code ec;
    // The size is checked before reading, so an oversized file is never loaded into memory. A
    // failure here carries the NotFound kind, which the import handler turns into a 404 instead of
    // a 400.
    auto size = fs::file_size(fsPath(path), ec);
    if (ec) return fail(Error("file not found: " + path, ErrorKind::NotFound));
    if (size > kMaxTimelineFile) return failf("the timeline file is too large");
    std::ifstream in(fsPath(path), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // A failed open leaves its mark on the stream, so this one test covers both opening and
    // reading. An empty file sets the fail bit on ss only and returns an empty string.
    if (!in || in.bad()) return failf("could not read {}", path);
    return ss.str();
}

}  // namespace

void handleTimelineExport(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    TimelineExportRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    auto format = parseTimelineFormat(req.format);
    if (!format) return writeError(w, 400, "unknown timeline format: choose fcpxml, xmeml, mlt, edl or otio");
    std::string version = req.version.empty() ? kDefaultFcpxmlVersion : req.version;
    if (*format == TimelineFormat::Fcpxml && !fcpxmlVersionOK(version))
        return writeError(w, 400, "unsupported FCPXML version " + version + ": choose 1.9, 1.10 or 1.11");

    auto abs = timelinePath(req.path);
    if (!abs) return writeError(w, 400, abs.error().message());
    std::string path = *abs;
    const std::string ext = timelineExtension(*format);
    // The extension is appended, not swapped: where ext is ".edl", "cut.txt" becomes
    // "cut.txt.edl". This comes before the checks below, so they see the path that is really
    // written.
    if (toLower(pathExt(path)) != ext) path += ext;
    const std::string folder = pathText(fsPath(path).parent_path());
    std::error_code ec;
    if (!fs::is_directory(fsPath(folder), ec)) return writeError(w, 400, "the folder does not exist: " + folder);

    const std::string stem = pathText(fsPath(path).stem());
    auto timeline = timelineFromClips(req.clips, [&store](const std::string& id) { return store.get(id); }, stem);
    if (!timeline) return writeError(w, 400, timeline.error().message());
    // Must run before the write, which would otherwise replace the user's media with the timeline
    // text. Either match is enough to refuse.
    for (auto& s : timeline->sources)
        if (samePath(path, s.path, platform::namesFoldCase()) || sameFile(path, s.path))
            return writeError(w, 400, "the timeline would overwrite a source video: " + path);

    // The text is complete before the disk is touched, so a format that cannot express the cut
    // leaves an existing file as it was.
    auto text = writeTimeline(*format, *timeline, version);
    if (!text) return writeError(w, 400, text.error().message());
    if (auto st = platform::writeFileAtomic(path, *text); !st) return writeError(w, 500, st.error().message());
    writeJSON(w, Json{{"path", path}});
}

void handleTimelineImport(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    TimelineImportRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    auto path = timelinePath(req.path);
    if (!path) return writeError(w, 400, path.error().message());
    auto bytes = readSmallFile(*path);
    if (!bytes) return writeError(w, bytes.error().notFound() ? 404 : 400, bytes.error().message());
    const fs::path folder = fsPath(*path).parent_path();

    // An EDL keeps no frame rate or start timecode: the sources it names are looked up among
    // those probed, then probed from the path it gives.
    SourceLookup lookup = [&](const std::string& given, const std::string& name) -> std::optional<SourceFacts> {
        if (!given.empty()) {
            if (auto abs = absolutePath(given)) {
                if (auto m = store.get(mediaID(*abs))) return sourceFacts(*m);
                std::error_code fec;
                if (store.tools->ok() && fs::is_regular_file(fsPath(*abs), fec)) {
                    // The limit holds for each probe, not for the whole import: a list naming
                    // three unprobed files can use it three times.
                    auto ctx = Context::withTimeout(r.ctx, std::chrono::seconds(60));
                    auto m = Probe(*store.tools, ctx, *abs);
                    ctx.cancel();
                    if (m) return sourceFacts(*store.put(std::move(*m)));
                }
            }
        }
        // Reached when there is no path or the path led to nothing. The first stored file whose
        // name matches without regard to case wins; an empty name matches none.
        const std::string want = toLower(name);
        for (auto& m : store.all())
            if (!want.empty() && toLower(m->Name) == want) return sourceFacts(*m);
        return std::nullopt;
    };

    auto imported = readTimeline(*bytes, lookup);
    if (!imported) return writeError(w, 400, imported.error().message());

    Json clips = Json::array();
    for (auto& c : imported->clips) {
        // In /work/cuts, "../media/a.mov" becomes /work/media/a.mov, while a bare "a.mov" has no
        // separator and is returned unchanged.
        std::string p = c.path;
        // Paths relative to the timeline's folder, as editors write next to their media.
        if (!p.empty() && !fsPath(p).is_absolute() && p.find_first_of("/\\") != std::string::npos)
            p = pathText((folder / fsPath(p)).lexically_normal());
        // Each clip is converted at its own rate, and out is one past the last frame: frames 50 to
        // 125 at 25 fps become 2 s and 5 s.
        Json j{{"path", p}, {"in", secondsOf(c.in, c.rate)}, {"out", secondsOf(c.out, c.rate)}};
        putOmitEmpty(j, "name", c.name);
        clips.push_back(std::move(j));
    }
    writeJSON(w, Json{{"format", timelineFormatName(imported->format)}, {"clips", clips}, {"problems", imported->problems}});
}
