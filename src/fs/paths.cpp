#include "fs/paths.hpp"

#include <filesystem>
#include <system_error>

#include "fs/casefold.hpp"
#include "fs/leftovers.hpp"
#include "platform/platform.hpp"
#include "platform/random.hpp"

namespace fs = std::filesystem;

Status acceptPath(std::string_view field, std::string_view path) {
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F) return failf("invalid {}: paths may not hold control characters", field);
    return ok();
}

Result<std::string> absolutePath(std::string_view path) {
    std::error_code ec;
    fs::path abs = fs::absolute(fsPath(path), ec);
    if (ec) return fail(Error(std::string(path) + ": " + ec.message()));
    abs = abs.lexically_normal();
    // "/a/b/" and "/a/b" are one file, and must give one identifier.
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return pathText(abs);
}

std::string pathExt(std::string_view path) {
    size_t dot = path.rfind('.');
    size_t sep = path.find_last_of("/\\");
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
    return std::string(path.substr(dot));
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    auto p = fsPath(path).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    auto s = pathText(p);
    return s.empty() ? "." : s;
}

bool samePath(std::string_view a, std::string_view b, bool foldCase) {
    return foldCase ? equalFold(cleanPath(a), cleanPath(b)) : cleanPath(a) == cleanPath(b);
}

bool sameFile(const std::string& a, const std::string& b) {
    auto ia = platform::fileId(a);
    return ia && ia == platform::fileId(b);
}

Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) {
    namespace fs = std::filesystem;
    // Named for this run and noted, so that a start after a kill finds what it left.
    leftovers::noteFolder(parent);
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path p = fsPath(parent) / fsPath(prefix + leftovers::runTag() + "-" + randomHex(5));
        std::error_code ec;
        // Made private as it is created, and never an existing folder (one another user planted).
        auto made = platform::createPrivateDir(pathText(p));
        if (made) return pathText(p);
        if (!fs::exists(fs::symlink_status(p, ec))) return fail(made.error());
        // Present but not made here: a clash of random names, try another.
    }
    return failf("mkdir {}: too many name clashes", pathText(fsPath(parent) / fsPath(prefix + "*")));
}

void removeAllQuietly(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(fsPath(path), ec);
}
