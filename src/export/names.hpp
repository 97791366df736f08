#pragma once
// Names of export outputs and their companions.
#include <string>
#include <string_view>
#include <vector>

// The extension with its dot, as written: the text from the last "." after the last slash or
// backslash; "" when there is none.
std::string pathExt(std::string_view path);

// "D:\v\trip.mp4" -> "D:\v\trip.trimora-part.mp4"; without an extension ".trimora-part" is appended.
std::string partialName(const std::string& path);

// "trip.mp4", 3 -> trip_01.mp4 … trip_03.mp4: at least two digits, more when count needs them.
std::vector<std::string> numberedOutputs(const std::string& path, int count);

// A clip's name made fit for a file name on every system: characters Windows forbids
// (<>:"/\|?* and controls) become "_", surrounding spaces and trailing dots go.
std::string safeFileName(std::string_view name);

// "D:\v\trip_01.mp4", "Beach day" -> "D:\v\trip_01 Beach day.mp4"; unchanged for an empty name.
std::string withClipName(const std::string& numbered, std::string_view name);

// Lexically cleaned: duplicate separators, "." and ".." resolved, no trailing separator.
std::string cleanPath(std::string_view path);

// Whether two paths name the same file: cleaned, then compared as they are, or under simple
// case folding where the system's names ignore case (platform::namesFoldCase).
bool samePath(std::string_view a, std::string_view b, bool foldCase);

// Whether two existing paths reach one file through links, hard links or another spelling:
// the same device and inode (volume and file index on Windows).
bool sameFile(const std::string& a, const std::string& b);

// "Encoding" for one clip, "Encoding clip 2 of 5" for several.
std::string stepName(const std::string& verb, int clip, int count);
