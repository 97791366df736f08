#pragma once
#include <string>
#include <string_view>

#include "util/error.hpp"

// Replaces `path` with `bytes` via path + ".tmp" and a rename, creating the folder chain;
// the file is readable by its owner only (0600).
Status writeFileAtomic(const std::string& path, std::string_view bytes);
