// Which folders are Trimora's own, the same on every system: the only ones whose rights it
// ever changes.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/platform.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

fs::path normalFolder(const std::string& path) {
    fs::path p = fsPath(path).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

bool sameFolder(const fs::path& a, const std::string& b) { return !b.empty() && a == normalFolder(b); }

// Our folder's name; any case, as Windows names it "Trimora".
bool isTrimoraName(const fs::path& p) {
    std::string name = pathText(p.filename());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "trimora";
}

}  // namespace

bool isOwnFolder(const std::string& path) {
    if (path.empty()) return false;
    const fs::path p = normalFolder(path);
    const std::string cache = userCacheDir();
    // The folders we are placed in, and every shared one, are never ours, whatever a
    // variable or a caller's path says.
    for (const std::string& shared : {userConfigDir(), cache, tempDir(), homeDir(), std::string("/tmp")})
        if (sameFolder(p, shared)) return false;
    const std::vector<std::string> roots = {userConfigDir(), cache.empty() ? tempDir() : cache};
    auto isTop = [&](const fs::path& q) {
        return isTrimoraName(q) &&
               std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return sameFolder(q.parent_path(), r); });
    };
    // "trimora" in the config or cache folder, or a folder of ours right inside it (proxies).
    return isTop(p) || (p.has_parent_path() && isTop(p.parent_path()));
}

}  // namespace platform
