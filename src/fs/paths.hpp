#pragma once
// Path helpers above the platform layer: what a requested path may hold, absolute and clean
// forms, extensions, whether two names are one file, and Trimora's temporary folders. The
// UTF-8 conversions (fsPath, pathText) are in util/paths.hpp, which the platform layer uses too.
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/paths.hpp"

// The one acceptance of a path a request names, applied by every route before the path
// reaches the system: refuses U+0000-U+001F and U+007F. The system would cut the path at a
// NUL (so "victim.txt\0.trimora" would name victim.txt, past any forced extension), and a
// newline could forge log lines. `field` names the request member in the message.
Status acceptPath(std::string_view field, std::string_view path);

// The absolute, lexically clean form of `path` (relative ones against the working folder).
Result<std::string> absolutePath(std::string_view path);

// The extension with its dot, as written: the text from the last "." after the last slash or
// backslash; "" when there is none.
std::string pathExt(std::string_view path);

// Lexically cleaned: duplicate separators, "." and ".." resolved, no trailing separator.
std::string cleanPath(std::string_view path);

// Whether two paths name the same file: cleaned, then compared as they are, or under simple
// case folding where the system's names ignore case (platform::namesFoldCase).
bool samePath(std::string_view a, std::string_view b, bool foldCase);

// Whether two existing paths reach one file through links, hard links or another spelling:
// the same device and inode (volume and file index on Windows).
bool sameFile(const std::string& a, const std::string& b);

// Creates a new folder `prefix` + this run's tag + random suffix inside `parent` (noted as holding
// this run's leftovers); its path, or the system's error. `prefix` is one leftovers knows.
Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix);

// Removes a folder with everything in it; errors are ignored (clean-up on every way out).
void removeAllQuietly(const std::string& path);
