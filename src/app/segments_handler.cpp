#include "app/segments_handler.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fs/paths.hpp"
#include "http/json_reply.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {

struct SegmentsSaveRequest {
    std::string path;
    std::string text;
};
void fromJSON(const nlohmann::json& j, SegmentsSaveRequest& r) {
    getOptional(j, "path", r.path);
    getOptional(j, "text", r.text);
}

// A list of a few thousand clips is well under this; anything larger is not a clip list.
constexpr size_t kMaxSegmentsText = 8u << 20;

}  // namespace

void handleSegmentsSave(http::ResponseWriter& w, http::Request& r) {
    SegmentsSaveRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    if (auto st = acceptPath("path", req.path); !st) return writeError(w, 400, st.error().message());
    if (req.text.size() > kMaxSegmentsText) return writeError(w, 400, "the list is too large to save");
    const std::string given = trim(req.path);
    if (given.empty() || !fsPath(given).is_absolute()) return writeError(w, 400, "choose where to save the list");
    const auto path = fsPath(given).lexically_normal();
    const std::string ext = toLower(pathText(path.extension()));
    // Only the list's own kinds of file: this route never writes over a video or a project.
    if (ext != ".csv" && ext != ".txt") return writeError(w, 400, "a clip list is saved as a .csv or .txt file");
    std::error_code ec;
    if (!std::filesystem::is_directory(path.parent_path(), ec))
        return writeError(w, 400, "the folder does not exist: " + pathText(path.parent_path()));
    if (auto st = platform::writeFileAtomic(pathText(path), req.text); !st)
        return writeError(w, 400, st.error().message());
    writeJSON(w, Json{{"path", pathText(path)}});
}
