#pragma once
// UTF-8 text <-> filesystem paths, so Windows paths keep non-ASCII names intact.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

std::filesystem::path fsPath(std::string_view utf8);
std::string pathText(const std::filesystem::path& p);

// Refuses a path holding U+0000-U+001F or U+007F: the system would cut it at a NUL, and a
// newline could forge log lines. `field` names the request member in the message.
Status checkPathChars(std::string_view field, std::string_view path);
