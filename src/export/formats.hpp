#pragma once
// The fixed output tables: re-encode containers with the codec families each may carry,
// and the extensions a lossless export may write. Published unchanged to the page.
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

struct Container {
    std::string Ext;  // lower case, without the dot
    std::string Label;
    std::vector<std::string> Video;  // codec families
    std::vector<std::string> Audio;
};

const std::vector<Container>& containerTable();
// Exact, byte-wise match on a lower-case extension without the dot; nullptr when none.
const Container* containerByExt(const std::string& ext);

const std::vector<std::string>& copyExts();
bool isCopyExt(const std::string& ext);

// The outputs a smart export writes, and the GIF dithering methods, the first the default.
const std::vector<std::string>& smartExts();
const std::vector<std::string>& gifDithers();

// Family membership in a container's lists (exact comparison).
bool containerHasVideo(const Container& c, const std::string& family);
bool containerHasAudio(const Container& c, const std::string& family);

Json containerJSON(const Container& c);
