/*
 * Answers requests for the editor page's files, from a folder on disk when one is given and
 * otherwise from the assets built into the program. The two sources are not mixed: a file absent
 * from the folder is a 404 even if a built-in asset has that path. Disk paths pass a segment check
 * before a file is opened.
 */
#include "app/static_files.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/assets.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

static bool readDiskFile(const std::string& root, const std::string& rel, std::string& out) {
    // Only plain names below the root: empty segments ("//etc") would make the rest an
    // absolute path, ".." would climb out, and backslashes or drive colons mean other roots.
    std::filesystem::path p = fsPath(root);
    for (auto& seg : split(rel, "/")) {
        // A leading slash makes the first segment empty, so "/js/a.js" still resolves to js/a.js
        // below the root.
        if (seg.empty()) continue;
        if (seg == ".." || seg == "." || seg.find_first_of("\\:") != std::string::npos) return false;
        p /= fsPath(seg);
    }
    std::error_code ec;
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
