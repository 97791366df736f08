#include "fs/file_kinds.hpp"
#include "fs/folder_list.hpp"
#include "http/http.hpp"
#include "http/json_reply.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"

void handleFSList(http::ResponseWriter& w, http::Request& r) {
    const FileKind& kind = fileKindOf(r.queryValue("kind"));
    bool all = r.queryValue("all") == "1";
    std::string home = platform::homeDir();

    if (auto st = checkPathChars("path", r.queryValue("path")); !st) return writeError(w, 400, st.error().message());
    auto listing = listFolder(r.queryValue("path"), kind.Exts, all, home);
    if (!listing) return writeError(w, 400, listing.error().message());

    Json entries = Json::array();
    for (auto& e : listing->Entries) entries.push_back(fsEntryJSON(e));
    auto roots = platform::listRoots();
    writeJSON(w, Json{{"path", listing->Path},
                      {"parent", listing->Parent},
                      {"entries", std::move(entries)},
                      {"roots", roots.empty() ? Json(nullptr) : Json(roots)},
                      {"home", home}});
}
