/*
 * Saves the editor's project to a .trimora file and opens it again, resolving media paths both
 * ways. On save, projectFilePath checks the target, projectDocument builds the document with an
 * absolute and a relative path for each source, and the text is written out. On open, the file
 * passes a size limit, then readProject checks format and version before looking for each source
 * on disk. The source fields projectDocument writes are the ones readProject resolves from, so the
 * two must change together.
 */
#include "app/project.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "export/names.hpp"
#include "fs/paths.hpp"
#include "http/json_reply.hpp"
#include "media/probe.hpp"
#include "platform/platform.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormat = "trimora-project";
constexpr uintmax_t kMaxProject = 20 * 1024 * 1024;

struct ProjectPathRequest {
    std::string path;
};
void fromJSON(const nlohmann::json& j, ProjectPathRequest& r) { getOptional(j, "path", r.path); }

// Lookup errors count as "not a file", so an unreachable path is treated like an absent one.
bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The request's path made absolute; "" with the reply already written when it is unusable.
std::string projectFilePath(http::ResponseWriter& w, const std::string& given) {
    std::string path = trim(given);
    if (auto st = acceptPath("path", path); !st) {
        writeError(w, 400, st.error().message());
        return "";
    }
    if (path.empty()) {
        writeError(w, 400, "missing path");
        return "";
    }
    auto abs = absolutePath(path);
    if (!abs) {
        writeError(w, 400, abs.error().message());
        return "";
    }
    std::error_code ec;
    // A path that does not exist passes, since a save may be about to create it; handleProjectOpen
    // finds that out from file_size.
    if (fs::is_directory(fsPath(*abs), ec)) {
        writeError(w, 400, fmt::format("{} is a folder", *abs));
        return "";
    }
    return *abs;
}

// Forward slashes, so a project saved on Windows opens elsewhere too; "" for another drive.
std::string relativeText(const fs::path& file, const fs::path& folder) {
    // For folder "/work/cut" and file "/work/media/a.mp4" this gives "../media/a.mp4". It is
    // computed from the text of the paths alone, without looking at the disk.
    std::string rel = pathText(file.lexically_relative(folder));
    if constexpr (fs::path::preferred_separator == '\\') std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
}

Error damaged(std::string_view why) { return Error(fmt::format("the project file is damaged: {}", why)); }

}  // namespace

Result<Json> projectDocument(const nlohmann::json& project, const std::string& projectPath) {
    if (!project.is_object()) return failf("the project must be a JSON object");
    const fs::path folder = fsPath(projectPath).parent_path();
    Json doc{{"format", kFormat}, {"version", kProjectVersion}};
    // The page's own format and version are skipped, so they cannot replace the values set above.
    for (auto& [key, value] : project.items())
        if (key != "format" && key != "version") doc[key] = value;

    Json sources = Json::array();
    if (auto it = project.find("sources"); it != project.end() && !it->is_null()) {
        if (!it->is_array()) return failf("\"sources\" must be a list");
        for (auto& s : *it) {
            auto p = s.find("path");
            if (!s.is_object() || p == s.end() || !p->is_string()) return failf("each source needs a \"path\"");
            if (auto st = acceptPath("source path", p->get<std::string>()); !st) return fail(st.error());
            auto abs = absolutePath(p->get<std::string>());
            if (!abs) return fail(abs.error());
            // The source is copied whole, so fields unknown here survive; "missing" is dropped
            // below because readProject works it out anew at each open.
            Json out = s;
            out["path"] = *abs;
            out["relativePath"] = relativeText(fsPath(*abs), folder);
            out.erase("missing");
            sources.push_back(std::move(out));
        }
    }
    doc["sources"] = std::move(sources);
    return doc;
}

Result<Json> readProject(std::string_view bytes, const std::string& projectPath) {
    auto parsed = parseOrderedJSONText(bytes);
    if (!parsed) return fail(damaged(nestedTooDeeply(bytes) ? "it is " + parsed.error().message() : "it is not valid JSON"));
    Json& doc = *parsed;
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != kFormat)
        return failf("not a Trimora project file");
    // operator[] adds a null when the key is absent, and the integer test below then rejects it.
    const Json& version = doc["version"];
    if (!version.is_number_integer() || version.get<long long>() < 1) return fail(damaged("its version is missing"));
    if (version.get<long long>() > kProjectVersion)
        return failf("this project was saved by a newer Trimora (project version {}); update Trimora to open it",
                     version.get<long long>());

    const fs::path folder = fsPath(projectPath).parent_path();
    Json& sources = doc["sources"];
    if (sources.is_null()) sources = Json::array();
    if (!sources.is_array()) return fail(damaged("its list of sources is not a list"));
    for (auto& s : sources) {
        if (!s.is_object() || !s.contains("path") || !s["path"].is_string())
            return fail(damaged("a source has no path"));
        std::string found;
        // A name the system would cut short is no name of a file here.
        auto usable = [](const std::string& p) { return acceptPath("", p).has_value(); };
        if (auto rel = s.find("relativePath"); rel != s.end() && rel->is_string() && !rel->get<std::string>().empty() &&
                                               usable(rel->get<std::string>())) {
            // "../media/a.mp4" under a project now in "/moved/cut" is looked for at
            // "/moved/media/a.mp4", so media moved along with the project wins over a copy left at
            // the old absolute path.
            fs::path p = (folder / fsPath(rel->get<std::string>())).lexically_normal();
            if (isFile(p)) found = pathText(p);
        }
        const std::string abs = s["path"].get<std::string>();
        // A stored path that is not absolute is skipped, as it would be resolved against the
        // program's working directory.
        if (found.empty() && usable(abs) && fsPath(abs).is_absolute() && isFile(fsPath(abs))) found = abs;
        if (found.empty()) s["missing"] = true;
        else {
            s["path"] = found;
            s.erase("missing");
        }
    }
    return std::move(doc);
}

void handleProjectSave(http::ResponseWriter& w, http::Request& r) {
    auto body = readJSONValue(r);
    if (!body) return writeError(w, 400, "invalid request: " + body.error().message());
    if (!body->is_object()) return writeError(w, 400, "invalid request");
    ProjectPathRequest req;
    try {
        // Called directly, since the body is needed again for "project" below, so anything it
        // throws must be caught here.
        fromJSON(*body, req);
    } catch (const std::exception& e) {
        return writeError(w, 400, std::string("invalid request: ") + e.what());
    }
    std::string path = projectFilePath(w, req.path);
    if (path.empty()) return;
    // "cut" becomes "cut.trimora", while "cut.TRIMORA" is kept. The reply carries the final path,
    // which may differ from the one asked for.
    if (toLower(pathExt(path)) != ".trimora") path += ".trimora";
    const std::string folder = pathText(fsPath(path).parent_path());
    std::error_code ec;
    if (!fs::is_directory(fsPath(folder), ec)) return writeError(w, 400, "the folder does not exist: " + folder);

    auto project = body->find("project");
    if (project == body->end()) return writeError(w, 400, "missing project");
    auto doc = projectDocument(*project, path);
    if (!doc) return writeError(w, 400, doc.error().message());
    // The checks all come before this write, so a refused project leaves an existing file as it
    // was.
    if (auto st = platform::writeFileAtomic(path, doc->dump(2) + "\n"); !st) return writeError(w, 500, st.error().message());
    writeJSON(w, Json{{"path", path}});
}

void handleProjectOpen(http::ResponseWriter& w, http::Request& r) {
    ProjectPathRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    const std::string path = projectFilePath(w, req.path);
    if (path.empty()) return;

    std::error_code ec;
    // Asked before reading, so a file over the limit is not loaded; it also catches a path that
    // does not exist.
    auto size = fs::file_size(fsPath(path), ec);
    if (ec) return writeError(w, 404, "file not found: " + path);
    if (size > kMaxProject) return writeError(w, 400, "the project file is too large");
    std::ifstream in(fsPath(path), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // The test is on in, not ss: an empty file sets the fail bit on ss alone and goes on to
    // readProject as empty text.
    if (!in || in.bad()) return writeError(w, 500, "could not read " + path);

    auto doc = readProject(ss.str(), path);
    if (!doc) return writeError(w, 400, doc.error().message());
    writeJSON(w, *doc);
}
