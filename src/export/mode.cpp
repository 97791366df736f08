/*
 * Maps the export methods to their texts and back through one shared table, so both directions
 * agree. A text outside it gives Unknown, and Unknown gives an empty text.
 */
#include "export/mode.hpp"

#include <array>
#include <utility>

namespace {
constexpr std::array<std::pair<ExportMode, std::string_view>, 4> modeTexts{{
    {ExportMode::Copy, "copy"},
    {ExportMode::Encode, "encode"},
    {ExportMode::Gif, "gif"},
    {ExportMode::Smart, "smart"},
}};
}  // namespace

ExportMode parseExportMode(std::string_view text) {
    for (auto& [m, t] : modeTexts)
        if (t == text) return m;
    return ExportMode::Unknown;
}

std::string_view exportModeText(ExportMode mode) {
    for (auto& [m, t] : modeTexts)
        if (m == mode) return t;
    return "";
}
