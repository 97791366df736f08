#pragma once
// UTF-8 text <-> filesystem paths, so Windows paths keep non-ASCII names intact.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

std::filesystem::path fsPath(std::string_view utf8);
std::string pathText(const std::filesystem::path& p);

