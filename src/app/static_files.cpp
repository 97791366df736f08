#include "app/static_files.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/assets.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

static bool readDiskFile(const std::string& root, const std::string& rel, std::string& out) {
    // Only plain relative names below the root; ".." never climbs out.
    for (auto& seg : split(rel, "/"))
        if (seg == ".." || seg.find('\\') != std::string::npos) return false;
    std::error_code ec;
    auto p = fsPath(root) / fsPath(rel.substr(1));
    if (!std::filesystem::is_regular_file(p, ec)) return false;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in);
}

void serveStatic(const std::string& diskRoot, http::ResponseWriter& w, http::Request& r) {
    w.header().emplace("Cache-Control", "no-cache");
    std::string path = r.path == "/" ? "/index.html" : r.path;
    if (!diskRoot.empty()) {
        std::string data;
        if (readDiskFile(diskRoot, path, data)) {
            w.header().emplace("Content-Type", std::string(contentTypeFor(path)));
            w.write(data);
            return;
        }
    } else {
        for (auto& a : embeddedAssets()) {
            if (a.path == path) {
                w.header().emplace("Content-Type", std::string(contentTypeFor(path)));
                w.write(a.data);
                return;
            }
        }
    }
    http::plainError(w, 404, "404 page not found");
}
