#pragma once
#include <string>
#include <string_view>

#include "util/error.hpp"

// Replaces `path` with `bytes` via path + ".tmp" and a rename, creating the folder chain (0755).
Status writeFileAtomic(const std::string& path, std::string_view bytes);
