// The native Open and Save dialogs and "show in the file manager". One dialog at a time:
// a second request is refused at once rather than queued behind a window the user may
// not even see.
#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "fs/file_kinds.hpp"
#include "fs/paths.hpp"
#include "http/json_reply.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace {

struct DialogOpenRequest {
    std::string Dir;
    std::string Kind;
};
void fromJSON(const nlohmann::json& j, DialogOpenRequest& r) {
    getOptional(j, "dir", r.Dir);
    getOptional(j, "kind", r.Kind);
}

// Shared by the save dialog and handleReveal; the latter uses only the path.
struct PathRequest {
    std::string Path;
    std::string Kind;
};
void fromJSON(const nlohmann::json& j, PathRequest& r) {
    getOptional(j, "path", r.Path);
    getOptional(j, "kind", r.Kind);
}

// Picks the window title; an empty or unlisted kind falls through to "Export as".
std::string saveTitle(const std::string& kind) {
    if (kind == "project") return "Save project";
    if (kind == "frame") return "Save frame";
    if (kind == "timeline") return "Export timeline";
    if (kind == "segments") return "Save clip list";
    return "Export as";
}

}  // namespace

void App::handleDialogOpen(http::ResponseWriter& w, http::Request& r) {
    DialogOpenRequest req;
    // An unreadable body is not an error here: the request is reset, dropping anything half
    // filled, and the dialog opens with defaults.
    if (!readJSON(r, req)) req = {};
    if (auto st = acceptPath("dir", req.Dir); !st) return writeError(w, 400, st.error().message());
    // The lock is held until the handler returns, so it covers the whole time nativeOpenDialog
    // runs. handleDialogSave takes the same mutex, so an open and a save dialog exclude each other
    // too.
    std::unique_lock lk(dialogMu, std::try_to_lock);
    if (!lk.owns_lock()) return writeError(w, 409, "a file dialog is already open");

    const FileKind& kind = fileKindOf(req.Kind);
    auto paths = platform::nativeOpenDialog(r.ctx, kind.Title, kind.Label, kind.Exts, kind.Multiple, req.Dir);
    if (!paths) {
        logLine("native open dialog failed: {}", paths.error().message());
        // A dialog that fails is reported as data, with "supported" false and the reason, not
        // through writeError.
        return writeJSON(w, Json{{"supported", false}, {"error", paths.error().message()}});
    }
    // There are two layers to unwrap: the outer one is success or failure, the inner one may hold
    // no list, which is sent as null.
    writeJSON(w, Json{{"supported", true}, {"paths", *paths ? Json(**paths) : Json(nullptr)}});
}

void App::handleDialogSave(http::ResponseWriter& w, http::Request& r) {
    PathRequest req;
    if (!readJSON(r, req)) req = {};
    if (auto st = acceptPath("path", req.Path); !st) return writeError(w, 400, st.error().message());
    std::unique_lock lk(dialogMu, std::try_to_lock);
    if (!lk.owns_lock()) return writeError(w, 409, "a file dialog is already open");

    auto path = platform::nativeSaveDialog(r.ctx, saveTitle(req.Kind), req.Path);
    if (!path) {
        logLine("native save dialog failed: {}", path.error().message());
        return writeJSON(w, Json{{"supported", false}, {"error", path.error().message()}});
    }
    writeJSON(w, Json{{"supported", true}, {"path", *path}});
}

void App::handleReveal(http::ResponseWriter& w, http::Request& r) {
    PathRequest req;
    // Unlike the dialogs, this handler can do nothing without a path, so an unreadable body is
    // refused.
    if (!readJSON(r, req) || req.Path.empty()) return writeError(w, 400, "missing path");
    if (auto st = acceptPath("path", req.Path); !st) return writeError(w, 400, st.error().message());
    std::error_code ec;
    auto st = std::filesystem::status(fsPath(req.Path), ec);
    // status follows symbolic links, so a dangling link gets the 404 as well, and so does a lookup
    // that fails, for example for lack of permission. A folder passes.
    if (ec || !std::filesystem::exists(st)) return writeError(w, 404, "file not found");
    if (auto shown = platform::revealInFileManager(req.Path); !shown)
        return writeError(w, 500, shown.error().message());
    writeJSON(w, Json{{"ok", true}});
}
