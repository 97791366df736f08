#pragma once
// UTF-8 text <-> filesystem paths, so Windows paths keep non-ASCII names intact.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

std::filesystem::path fsPath(std::string_view utf8);
std::string pathText(const std::filesystem::path& p);

// The one acceptance of a path a request names, applied by every route before the path
// reaches the system: refuses U+0000-U+001F and U+007F. The system would cut the path at a
// NUL (so "victim.txt\0.trimora" would name victim.txt, past any forced extension), and a
// newline could forge log lines. `field` names the request member in the message.
Status acceptPath(std::string_view field, std::string_view path);
