#include "export/tempdir.hpp"

#include <filesystem>
#include <system_error>

#include "fs/leftovers.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "platform/random.hpp"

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
