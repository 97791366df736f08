// Files dropped onto the page from a file manager: the browser gives their names, sizes and
// times but no folders. The server looks for them where such files usually are.
#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fs/folder_list.hpp"
#include "fs/paths.hpp"
#include "http/http.hpp"
#include "http/json_reply.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"

namespace {

struct DroppedFile {
    std::string name;
    long long size = -1;
};
struct ResolveRequest {
    std::vector<DroppedFile> files;
    std::vector<std::string> dirs;
};
void fromJSON(const nlohmann::json& j, DroppedFile& f) {
    getOptional(j, "name", f.name);
    getOptional(j, "size", f.size);
}
void fromJSON(const nlohmann::json& j, ResolveRequest& r) {
    if (auto it = j.find("files"); it != j.end() && it->is_array())
        for (auto& f : *it) {
            DroppedFile d;
            if (f.is_object()) fromJSON(f, d);
            r.files.push_back(std::move(d));
        }
    getOptional(j, "dirs", r.dirs);
}

constexpr size_t kMaxDropped = 100;
constexpr size_t kMaxHintDirs = 20;

// A bare file name: anything with a folder in it, or a name that climbs, is no dropped file.
bool plainFileName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\\') == std::string::npos && n.find('\0') == std::string::npos;
}

// The page's own folders first (the last one browsed, those of the open sources), then the
// user's usual ones.
std::vector<std::filesystem::path> dropSearchFolders(const std::vector<std::string>& hints) {
    std::vector<std::filesystem::path> out;
    auto add = [&](const std::filesystem::path& p) {
        std::error_code ec;
        if (p.is_absolute() && std::filesystem::is_directory(p, ec) &&
            std::find(out.begin(), out.end(), p.lexically_normal()) == out.end())
            out.push_back(p.lexically_normal());
    };
    for (auto& h : hints)
        if (acceptPath("dirs", h)) add(fsPath(h));
    const std::string home = platform::homeDir();
    if (!home.empty()) {
        const auto base = fsPath(home);
        for (const char* sub : {"Videos", "Downloads", "Desktop", "Movies", "Music", "Documents", "Pictures"})
            add(base / sub);
        add(base);
    }
    return out;
}

}  // namespace

void handleFSResolve(http::ResponseWriter& w, http::Request& r) {
    ResolveRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    if (req.files.size() > kMaxDropped) return writeError(w, 400, "too many files");
    for (auto& f : req.files)
        if (auto st = acceptPath("name", f.name); !st) return writeError(w, 400, st.error().message());
    if (req.dirs.size() > kMaxHintDirs) req.dirs.resize(kMaxHintDirs);
    const auto folders = dropSearchFolders(req.dirs);
    Json paths = Json::array();
    for (auto& f : req.files) {
        Json found;
        if (plainFileName(f.name)) {
            for (auto& dir : folders) {
                const auto p = dir / fsPath(f.name);
                std::error_code ec;
                if (!std::filesystem::is_regular_file(p, ec)) continue;
                // The same name elsewhere is another file unless its size agrees.
                const auto size = std::filesystem::file_size(p, ec);
                if (ec || (f.size >= 0 && static_cast<long long>(size) != f.size)) continue;
                found = pathText(p);
                break;
            }
        }
        paths.push_back(std::move(found));
    }
    writeJSON(w, Json{{"paths", std::move(paths)}});
}
