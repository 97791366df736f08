#pragma once
// Project files (.trimora): the page's editor state written to a file the user names, with
// each source kept both by absolute path and relative to the project's folder, so a folder
// moved as a whole still opens.
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

inline constexpr int kProjectVersion = 1;

// The file's document for the page's `project` saved at `projectPath` (absolute): format and
// version first, each source's path made absolute and its "relativePath" added.
Result<Json> projectDocument(const nlohmann::json& project, const std::string& projectPath);

// The document read from a file's bytes, each source's "path" resolved (the relative path
// first, then the absolute one) and "missing": true on those found at neither.
Result<Json> readProject(std::string_view bytes, const std::string& projectPath);

void handleProjectSave(http::ResponseWriter& w, http::Request& r);
void handleProjectOpen(http::ResponseWriter& w, http::Request& r);
