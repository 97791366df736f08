/*
 * Answers a captions request by turning the named SRT file into JSON: the path is trimmed,
 * checked, made absolute and tidied, then loadSRT reads the cues and cueJSON shapes each one.
 */
#include "app/captions_handler.hpp"

#include <filesystem>

#include "export/srt_file.hpp"
#include "fs/paths.hpp"
#include "http/json_reply.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
struct CaptionsRequest {
    std::string path;
};

void fromJSON(const nlohmann::json& j, CaptionsRequest& r) {
    if (!j.is_object()) throw std::invalid_argument("not an object");
    auto it = j.find("path");
    // An absent or null path stays empty and is refused by the handler; a value of another type
    // makes get throw.
    if (it != j.end() && !it->is_null()) r.path = it->get<std::string>();
}
}  // namespace

void handleCaptions(http::ResponseWriter& w, http::Request& r) {
    namespace fs = std::filesystem;
    CaptionsRequest req;
    if (!readJSON(r, req) || trimView(req.path).empty()) return writeError(w, 400, "missing path");
    if (auto st = acceptPath("path", trim(req.path)); !st) return writeError(w, 400, st.error().message());

    std::error_code ec;
    fs::path abs = fs::absolute(fsPath(trim(req.path)), ec);
    if (ec) return writeError(w, 400, ec.message());
    abs = abs.lexically_normal();
    // "/a/b/" has no filename, so it becomes "/a/b"; a bare root has no relative part and stays as
    // it is.
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    const std::string path = pathText(abs);

    auto cues = loadSRT(path);
    if (!cues) return writeError(w, 400, cues.error().message());
    Json list = Json::array();
    for (auto& c : *cues) list.push_back(cueJSON(c));
    Json out;
    out["path"] = path;
    out["name"] = pathText(abs.filename());
    out["cues"] = std::move(list);
    writeJSON(w, out);
}
