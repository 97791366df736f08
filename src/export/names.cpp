/*
 * Builds output file names and step titles from strings. Where a name is extended, the addition
 * goes ahead of the extension, so the file type can still be read from the name.
 */
#include "export/names.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "fs/paths.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"

std::string partialName(const std::string& path) {
    std::string ext = pathExt(path);
    return path.substr(0, path.size() - ext.size()) + ".trimora-part" + ext;
}

std::vector<std::string> numberedOutputs(const std::string& path, int count) {
    std::string ext = pathExt(path);
    std::string stem = path.substr(0, path.size() - ext.size());
    // A count of 150 gives three digits, so 001 to 150 sort in order; below 100 it is two. A count
    // of 0 or less gives an empty list.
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
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters whole.
        out += (u < 0x20 || u == 0x7f || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) ? '_' : c;
    }
    // Windows drops trailing dots and spaces from names, so a name cannot rely on them.
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    size_t lead = out.find_first_not_of(' ');
    return lead == std::string::npos ? "" : out.substr(lead);
}

std::string withClipName(const std::string& numbered, std::string_view name) {
    std::string safe = safeFileName(name);
    // A name of just dots and spaces also ends up empty here.
    if (safe.empty()) return numbered;
    std::string ext = pathExt(numbered);
    return numbered.substr(0, numbered.size() - ext.size()) + " " + safe + ext;
}

std::string stepName(const std::string& verb, int clip, int count) {
    if (count == 1) return verb;
    return fmt::format("{} clip {} of {}", verb, clip, count);
}
