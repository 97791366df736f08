#pragma once
// Pure rules of the Windows layer: no system calls, so rules.cpp compiles everywhere and is
// unit-tested on Linux; only windows/*.cpp use them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "util/error.hpp"

namespace platform {

namespace win {
// One argument quoted for a CreateProcess command line (MSDN rules).
std::string quoteArg(std::string_view arg);
std::string buildCommandLine(const std::string& program, const std::vector<std::string>& args);
// UTF-8 -> UTF-16LE bytes -> Base64, for powershell -EncodedCommand.
std::string encodePowerShellCommand(std::string_view script);
// Browser candidates from the three folder variables (ProgramFiles(x86), ProgramFiles, LocalAppData).
std::vector<std::string> browserCandidates(const std::function<std::string(const std::string&)>& getenv);
// Drive bit mask -> "A:\\", "B:\\", ...
std::vector<std::string> rootsFromDriveMask(uint32_t mask);
// The fixed dialog scripts (no user value ever inside them).
std::string openDialogScript();
std::string saveDialogScript();
using platform::saveFilterLabel;
// Save filter text: "MP4 video|*.mp4|All files|*.*" or "All files|*.*".
std::string saveFilter(std::string_view ext);
// PowerShell output -> non-empty trimmed lines (BOM and CR removed).
std::vector<std::string> outputLines(std::string_view out);
// Open filter text: "<label>|*.mp4;*.mkv|All files|*.*".
std::string openFilter(std::string_view label, const std::vector<std::string>& exts);
// The TRIMORA_* values handed to the dialog scripts (the only way values reach them).
using EnvList = std::vector<std::pair<std::string, std::string>>;
EnvList openDialogEnv(const std::string& title, const std::string& label, const std::vector<std::string>& exts,
                      bool multiple, const std::string& startDir);
EnvList saveDialogEnv(const std::string& title, const std::string& suggested);
// Our environment ("NAME=value" entries) with `overrides` replacing same-named entries
// (names compare case-insensitively, as Windows does) and the rest appended.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& current, const EnvList& overrides);
// The raw Explorer command line for an absolute path; an error for a path that could
// break out of its quotes.
Result<std::string> revealCommandLine(std::string_view absPath);
// UTF-8 -> UTF-16 code units; invalid sequences become U+FFFD.
std::u16string utf16(std::string_view utf8);
}  // namespace win

}  // namespace platform
