#pragma once
// Names of export outputs and their companions.
#include <string>
#include <string_view>
#include <vector>

// "D:\v\trip.mp4" -> "D:\v\trip.trimora-part.mp4"; without an extension ".trimora-part" is appended.
std::string partialName(const std::string& path);

// "trip.mp4", 3 -> trip_01.mp4 … trip_03.mp4: at least two digits, more when count needs them.
std::vector<std::string> numberedOutputs(const std::string& path, int count);

// A clip's name made fit for a file name on every system: characters Windows forbids
// (<>:"/\|?* and controls) become "_", surrounding spaces and trailing dots go.
std::string safeFileName(std::string_view name);

// "D:\v\trip_01.mp4", "Beach day" -> "D:\v\trip_01 Beach day.mp4"; unchanged for an empty name.
std::string withClipName(const std::string& numbered, std::string_view name);

// "Encoding" for one clip, "Encoding clip 2 of 5" for several.
std::string stepName(const std::string& verb, int clip, int count);
