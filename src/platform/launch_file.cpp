// The private launch page, the same on every system.
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "platform/random.hpp"
#include "util/strings.hpp"

namespace platform {

std::string fileURL(const std::string& path) {
    std::string p = path;
    for (auto& c : p)
        if (c == '\\') c = '/';
    std::string out = "file://";
    if (!p.starts_with("/")) out += '/';  // "C:/..." becomes "file:///C:/..."
    return out + percentEncode(p, "/:");
}

Result<std::string> writeLaunchFile(const std::string& url) {
    std::string dir = launchDir();
    if (dir.empty()) return failf("no private folder for the launch page");
    if (auto st = makePrivateDir(dir); !st) return fail(st.error());
    // The address holds only hex digits, digits, dots, colons and brackets: nothing to escape.
    std::string page = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                       "<title>Trimora</title><meta http-equiv=\"refresh\" content=\"0;url=" + url +
                       "\"><script>location.replace(\"" + url + "\")</script>";
    std::string path = pathText(fsPath(dir) / fsPath("launch-" + randomHex(8) + ".html"));
    if (auto st = writeNewPrivateFile(path, page); !st) return fail(st.error());
    return path;
}

}  // namespace platform
