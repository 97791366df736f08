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

std::string safeFileName(std::string_view name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) ? '_' : c;
    }
    // Windows drops trailing dots and spaces from names, so a name cannot rely on them.
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    size_t lead = out.find_first_not_of(' ');
    return lead == std::string::npos ? "" : out.substr(lead);
}

std::string withClipName(const std::string& numbered, std::string_view name) {
    std::string safe = safeFileName(name);
    if (safe.empty()) return numbered;
    std::string ext = pathExt(numbered);
    return numbered.substr(0, numbered.size() - ext.size()) + " " + safe + ext;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    auto p = fsPath(path).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    auto s = pathText(p);
    return s.empty() ? "." : s;
}

bool samePath(std::string_view a, std::string_view b, bool foldCase) {
    return foldCase ? equalFold(cleanPath(a), cleanPath(b)) : cleanPath(a) == cleanPath(b);
}

bool sameFile(const std::string& a, const std::string& b) {
    auto ia = platform::fileId(a);
    return ia && ia == platform::fileId(b);
}

std::string stepName(const std::string& verb, int clip, int count) {
    if (count == 1) return verb;
    return fmt::format("{} clip {} of {}", verb, clip, count);
}
