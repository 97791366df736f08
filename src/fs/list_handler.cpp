/*
 * Answers the page's requests to list a folder, to test which paths are files and to make a
 * folder. Each handler runs the paths it was sent through acceptPath before touching the disk. The
 * first problem found ends the request with status 400 and a text for the user; otherwise one JSON
 * object is written.
 */
#include <filesystem>

#include "fs/file_kinds.hpp"
#include "fs/folder_list.hpp"
#include "fs/paths.hpp"
#include "http/http.hpp"
#include "http/json_reply.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"

void handleFSList(http::ResponseWriter& w, http::Request& r) {
    const FileKind& kind = fileKindOf(r.queryValue("kind"));
    bool all = r.queryValue("all") == "1";
    std::string home = platform::homeDir();

    // An empty path passes this check, having no characters to refuse, and listFolder then picks
    // the starting folder.
    if (auto st = acceptPath("path", r.queryValue("path")); !st) return writeError(w, 400, st.error().message());
    auto listing = listFolder(r.queryValue("path"), kind.Exts, all, home);
    if (!listing) return writeError(w, 400, listing.error().message());

    Json entries = Json::array();
    for (auto& e : listing->Entries) entries.push_back(fsEntryJSON(e));
    // When the platform names no roots the reply carries null, not an empty array.
    auto roots = platform::listRoots();
    writeJSON(w, Json{{"path", listing->Path},
                      {"parent", listing->Parent},
                      {"entries", std::move(entries)},
                      {"roots", roots.empty() ? Json(nullptr) : Json(roots)},
                      {"home", home}});
}

namespace {
struct ExistsRequest {
    std::vector<std::string> paths;
};
void fromJSON(const nlohmann::json& j, ExistsRequest& r) { getOptional(j, "paths", r.paths); }
// Enough for the page's recent list; a longer list is refused rather than stat'ed.
constexpr size_t kMaxExists = 100;
}  // namespace

void handleFSExists(http::ResponseWriter& w, http::Request& r) {
    ExistsRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    // Exactly 100 paths are accepted; 101 refuse the whole request before any of them is looked
    // up.
    if (req.paths.size() > kMaxExists) return writeError(w, 400, "too many paths");
    for (auto& p : req.paths)
        if (auto st = acceptPath("paths", p); !st) return writeError(w, 400, st.error().message());
    Json exists = Json::array();
    // The page matches answers to paths by position, so each path gets one answer in the order
    // sent. Empty or relative paths, folders and files that cannot be examined give false instead
    // of failing the request.
    for (auto& p : req.paths) {
        std::error_code ec;
        exists.push_back(!p.empty() && fsPath(p).is_absolute() && std::filesystem::is_regular_file(fsPath(p), ec));
    }
    writeJSON(w, Json{{"exists", std::move(exists)}});
}

namespace {
struct MakeFolderRequest {
    std::string path;
};
void fromJSON(const nlohmann::json& j, MakeFolderRequest& r) { getOptional(j, "path", r.path); }
}  // namespace

void handleFSMakeFolder(http::ResponseWriter& w, http::Request& r) {
    MakeFolderRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    if (auto st = acceptPath("path", req.path); !st) return writeError(w, 400, st.error().message());
    // A relative path would be resolved against this program's working folder, which the page
    // knows nothing about.
    if (req.path.empty() || !fsPath(req.path).is_absolute()) return writeError(w, 400, "the folder must be a full path");
    // Normalising first means "/a/b/../c" makes "/a/c" without creating "/a/b" on the way.
    const auto folder = fsPath(req.path).lexically_normal();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Another program may have made it meanwhile: what counts is that it is a folder now.
    if (!std::filesystem::is_directory(folder, ec))
        return writeError(w, 400, "could not create the folder " + pathText(folder) + (ec ? ": " + ec.message() : ""));
    // The path sent back is the normalised one, which can differ from the text in the request.
    writeJSON(w, Json{{"path", pathText(folder)}});
}
