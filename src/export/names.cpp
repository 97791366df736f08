#include "export/names.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "export/casefold.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"

std::string pathExt(std::string_view path) {
    size_t dot = path.rfind('.');
    size_t sep = path.find_last_of("/\\");
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
    return std::string(path.substr(dot));
}

std::string partialName(const std::string& path) {
    std::string ext = pathExt(path);
    return path.substr(0, path.size() - ext.size()) + ".trimora-part" + ext;
}

std::vector<std::string> numberedOutputs(const std::string& path, int count) {
    std::string ext = pathExt(path);
    std::string stem = path.substr(0, path.size() - ext.size());
    int width = std::max<int>(2, static_cast<int>(std::to_string(count).size()));
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 1; i <= count; i++) out.push_back(fmt::format("{}_{:0{}d}{}", stem, i, width, ext));
    return out;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    auto p = fsPath(path).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    auto s = pathText(p);
    return s.empty() ? "." : s;
}

bool samePath(std::string_view a, std::string_view b) { return equalFold(cleanPath(a), cleanPath(b)); }

bool sameFile(const std::string& a, const std::string& b) {
    auto ia = platform::fileId(a);
    return ia && ia == platform::fileId(b);
}

std::string stepName(const std::string& verb, int clip, int count) {
    if (count == 1) return verb;
    return fmt::format("{} clip {} of {}", verb, clip, count);
}
