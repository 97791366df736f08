#pragma once
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

// Creates a new folder `prefix` + this run's tag + random suffix inside `parent` (noted as holding
// this run's leftovers); its path, or the system's error. `prefix` is one leftovers knows.
Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix);
// Removes a folder with everything in it; errors are ignored (clean-up on every way out).
void removeAllQuietly(const std::string& path);

