/*
 * Converts through char8_t, the character type std::filesystem treats as UTF-8 whatever the
 * platform's own path encoding.
 */
#include "util/paths.hpp"

std::filesystem::path fsPath(std::string_view utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string pathText(const std::filesystem::path& p) {
    auto u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

