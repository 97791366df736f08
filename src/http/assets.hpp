#pragma once
// The editor page's files, built into the program.
#include <string_view>
#include <vector>

struct Asset {
    std::string_view path;  // "/index.html"
    std::string_view data;
};

const std::vector<Asset>& embeddedAssets();
// Content type by file extension ("text/html; charset=utf-8", ...).
std::string_view contentTypeFor(std::string_view path);
