// The editor's project, stored as an opaque JSON document in the configuration folder.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "http/json_reply.hpp"
#include "platform/platform.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"

namespace {
constexpr size_t kMaxSession = 20 * 1024 * 1024;
}  // namespace

std::string App::sessionPath() const {
    if (configDir.empty()) return "";
    return pathText(fsPath(configDir) / "session.json");
}

void App::handleSessionGet(http::ResponseWriter& w, http::Request&) {
    w.header().emplace("Content-Type", "application/json");
    std::string path = sessionPath();
    if (!path.empty()) {
        std::ifstream in(fsPath(path), std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            std::string bytes = ss.str();
            // Any valid JSON text, also those nlohmann/json would refuse: stored as received.
            if (!in.bad() && isJSONText(bytes)) {
                w.write(bytes);
                return;
            }
        }
    }
    w.write("{}");
}

void App::handleSessionPut(http::ResponseWriter& w, http::Request& r) {
    std::string path = sessionPath();
    if (path.empty()) {
        writeError(w, 500, "no config directory available");
        return;
    }
    if (r.bodyTruncated || r.body.size() > kMaxSession) {
        writeError(w, 400, "invalid session data");
        return;
    }
    if (auto valid = checkJSONText(r.body); !valid) {
        writeError(w, 400, nestedTooDeeply(r.body) ? "invalid session data: " + valid.error().message() : "invalid session data");
        return;
    }
    Status st;
    {
        std::lock_guard lk(sessionMu_);
        // The session lists the user's paths: its folder and file are the user's alone.
        st = platform::makePrivateDir(configDir);
        if (st) st = platform::writeFileAtomic(path, r.body);
    }
    if (!st) {
        writeError(w, 500, st.error().message());
        return;
    }
    writeJSON(w, Json{{"ok", true}});
}
