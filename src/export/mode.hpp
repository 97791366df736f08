#pragma once
// The export methods; texts only at the JSON boundary and in log lines.
#include <string>
#include <string_view>

enum class ExportMode { Unknown, Copy, Encode, Gif, Smart };

// "copy", "encode", "gif", "smart"; anything else is Unknown.
ExportMode parseExportMode(std::string_view text);
std::string_view exportModeText(ExportMode mode);
