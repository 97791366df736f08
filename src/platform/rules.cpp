// Pure pieces of the Windows layer: no system calls, so they build and are tested on every OS.
#include <cstdint>

#include "platform/win_rules.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace platform::win {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds only a to z; other bytes, including those of UTF-8 letters, must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (upperAscii(a[i]) != upperAscii(b[i])) return false;
    return true;
}

// Name of a "NAME=value" entry; the search starts at 1 because the hidden
// per-drive entries look like "=C:=C:\dir".
std::string_view envName(std::string_view entry) {
    // For "=C:=C:\dir" the search finds index 3 and the name is "=C:". An entry with no '=' is
    // returned whole.
    size_t eq = entry.find('=', entry.empty() ? 0 : 1);
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Adds a backslash only when dir lacks a trailing separator, so "C:\" does not become "C:\\". An
// empty dir returns rest unchanged.
std::string joinWin(std::string_view dir, std::string_view rest) {
    std::string out(dir);
    if (!out.empty() && !isSep(out.back())) out += '\\';
    out += rest;
    return out;
}

}  // namespace

// Decodes UTF-8 strictly and never fails: each byte that does not start a valid sequence becomes
// U+FFFD.
std::u16string utf16(std::string_view s) {
    std::u16string out;
    // Enough for any input: sequences of one to three bytes give one unit, and four bytes give
    // two.
    out.reserve(s.size());
    size_t i = 0;
    // The bounds check comes first, so a sequence cut off at the end of the text is rejected
    // without reading past it.
    auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // These defaults describe a bad byte; a branch below replaces them only once its whole
        // sequence has proved valid.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) {
            // Example: C3 A9 gives 3 << 6 | 0x29 = 0xE9. Lead bytes C0 and C1 are excluded above
            // because they could only encode ASCII in overlong form.
            cp = (b & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
            len = 2;
        } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
            uint32_t v = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
            // Rejects overlong forms and the surrogate range, which must not appear in UTF-8. ED
            // A0 80 therefore yields three U+FFFD, one per byte.
            if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
                cp = v;
                len = 3;
            }
        } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            uint32_t v = (b & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
            // The lower bound rejects overlong forms, the upper one values beyond Unicode's last
            // code point.
            if (v >= 0x10000 && v <= 0x10FFFF) {
                cp = v;
                len = 4;
            }
        }
        if (cp >= 0x10000) {
            // Splits the 20 remaining bits into a surrogate pair. U+1F600 leaves 0xF600, whose top
            // ten bits are 0x3D and low ten 0x200, giving D83D DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

// The rules the C runtime (and CommandLineToArgvW) use to split a command line:
// backslashes are literal unless they precede a quote, so only runs of backslashes
// before a quote, or before the closing quote we add, are doubled.
std::string quoteArg(std::string_view arg) {
    // An empty argument must be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            slashes++;
        } else if (c == '"') {
            // The run of n backslashes is already in the output, so n + 1 more make 2n + 1: the
            // doubled run plus one that escapes the quote. The argument a\"b becomes "a\\\"b" in
            // full.
            out.append(slashes + 1, '\\');
            slashes = 0;
        } else {
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes, '\\');
    out += '"';
    return out;
}

// The program name is parsed differently (no backslash escapes, quotes just toggle),
// and Windows paths cannot contain quotes, so it only needs quotes around blanks.
std::string buildCommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line = (program.empty() || program.find_first_of(" \t") != std::string::npos)
                           ? "\"" + program + "\""
                           : program;
    for (const auto& a : args) {
        line += ' ';
        line += quoteArg(a);
    }
    return line;
}

// Produces Base64 over UTF-16LE, the form PowerShell's -EncodedCommand takes. The result has no
// quotes or blanks, so the script needs no command-line quoting.
std::string encodePowerShellCommand(std::string_view script) {
    std::u16string w = utf16(script);
    std::string bytes;
    bytes.reserve(w.size() * 2);
    for (char16_t u : w) {
        // Low byte first, whatever the byte order of the machine.
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes may be left, and padding fills the group to four characters. The script "a"
    // is the bytes 61 00, which encode as "YQA=".
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Lists candidates in order of preference without checking that they exist. Taking getenv as a
// parameter keeps the function free of system calls; unset variables are skipped.
std::vector<std::string> browserCandidates(const std::function<std::string(const std::string&)>& getenv) {
    std::vector<std::string> out;
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
        std::string dir = getenv(var);
        if (dir.empty()) continue;
        out.push_back(joinWin(dir, "Microsoft\\Edge\\Application\\msedge.exe"));
        out.push_back(joinWin(dir, "Google\\Chrome\\Application\\chrome.exe"));
    }
    return out;
}

// Bit 0 is A: and bit 25 is Z:, so mask 0x0C gives "C:\" and "D:\"; higher bits are ignored.
std::vector<std::string> rootsFromDriveMask(uint32_t mask) {
    std::vector<std::string> out;
    for (int bit = 0; bit < 26; bit++)
        if (mask & (1u << bit)) out.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
    return out;
}

// Both scripts: any failure ends PowerShell with exit code 1 and the reason on stderr;
// output is UTF-8 without a byte-order mark so non-ASCII paths come back intact.
static constexpr const char* kScriptHead = R"PS($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
trap { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
Add-Type -AssemblyName System.Windows.Forms
[System.Windows.Forms.Application]::EnableVisualStyles()
$owner = New-Object System.Windows.Forms.Form
$owner.TopMost = $true
$owner.ShowInTaskbar = $false
)PS";

// Uses $dlg, so it must come after the dialog is created. A start folder that does not exist is
// skipped and the dialog chooses its own.
static constexpr const char* kInitialDir = R"PS($dir = $env:TRIMORA_DIR
if ($dir -and (Test-Path -LiteralPath $dir -PathType Container)) { $dlg.InitialDirectory = $dir }
)PS";

// The script text is constant. Titles, filters and folders arrive through the environment
// variables built by openDialogEnv, so their quotes or dollar signs are never parsed as
// PowerShell. Cancelling prints nothing, which outputLines turns into an empty list.
std::string openDialogScript() {
    return std::string(kScriptHead) + R"PS($dlg = New-Object System.Windows.Forms.OpenFileDialog
$dlg.Title = $env:TRIMORA_TITLE
$dlg.Multiselect = ($env:TRIMORA_MULTI -eq '1')
$dlg.Filter = $env:TRIMORA_FILTER
)PS" + kInitialDir +
           R"PS($result = $dlg.ShowDialog($owner)
if ($result -eq [System.Windows.Forms.DialogResult]::OK) {
    foreach ($name in $dlg.FileNames) { [Console]::Out.WriteLine($name) }
}
$owner.Dispose()
)PS";
}

// Reads the variables set by saveDialogEnv. The overwrite prompt is off, so an existing file's
// name comes back without a question to the user.
std::string saveDialogScript() {
    return std::string(kScriptHead) + R"PS($dlg = New-Object System.Windows.Forms.SaveFileDialog
$dlg.Title = $env:TRIMORA_TITLE
$dlg.Filter = $env:TRIMORA_FILTER
$dlg.OverwritePrompt = $false
$dlg.AddExtension = $true
$dlg.DefaultExt = $env:TRIMORA_EXT
$dlg.FileName = $env:TRIMORA_NAME
)PS" + kInitialDir +
           R"PS($result = $dlg.ShowDialog($owner)
if ($result -eq [System.Windows.Forms.DialogResult]::OK) {
    [Console]::Out.WriteLine($dlg.FileName)
}
$owner.Dispose()
)PS";
}

// Takes the extension without its dot: "mp4" gives "MP4 video|*.mp4|All files|*.*".
std::string saveFilter(std::string_view ext) {
    if (ext.empty()) return "All files|*.*";
    return saveFilterLabel(ext) + "|*." + std::string(ext) + "|All files|*.*";
}

// Label and pattern alternate between bars, and semicolons join patterns: "Videos" with mp4 and
// mov gives "Videos|*.mp4;*.mov|All files|*.*".
std::string openFilter(std::string_view label, const std::vector<std::string>& exts) {
    std::vector<std::string> patterns;
    for (const auto& e : exts) patterns.push_back("*." + e);
    return std::string(label) + "|" + join(patterns, ";") + "|All files|*.*";
}

std::vector<std::string> outputLines(std::string_view out) {
    if (startsWith(out, "\xEF\xBB\xBF")) out.remove_prefix(3);
    std::vector<std::string> lines;
    for (auto& piece : split(out, "\n")) {
        auto t = trimView(piece);
        if (!t.empty()) lines.emplace_back(t);
    }
    return lines;
}

// The names must match those the open script reads, and it compares TRIMORA_MULTI with '1'.
EnvList openDialogEnv(const std::string& title, const std::string& label, const std::vector<std::string>& exts,
                      bool multiple, const std::string& startDir) {
    return {{"TRIMORA_TITLE", title},
            {"TRIMORA_FILTER", openFilter(label, exts)},
            {"TRIMORA_MULTI", multiple ? "1" : "0"},
            {"TRIMORA_DIR", startDir}};
}

// Splits the suggestion into folder, name and extension: "C:\clips\a.mp4" gives "C:\clips",
// "a.mp4" and "mp4". A bare name leaves the folder empty, and a name without a dot leaves the
// extension empty, so saveFilter offers all files.
EnvList saveDialogEnv(const std::string& title, const std::string& suggested) {
    std::string_view path = suggested;
    // The name starts after the last separator, or after a drive prefix such as "C:clip.mp4".
    size_t cut = path.find_last_of("\\/");
    size_t nameAt = cut == std::string_view::npos ? 0 : cut + 1;
    if (cut == std::string_view::npos && path.size() >= 2 && path[1] == ':') nameAt = 2;
    std::string_view name = path.substr(nameAt);
    std::string_view dir = path.substr(0, nameAt);
    // Drop trailing separators, except the one that makes a root ("C:\", "\").
    while (dir.size() > 1 && isSep(dir.back()) && !(dir.size() == 3 && dir[1] == ':')) dir.remove_suffix(1);
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
    return {{"TRIMORA_TITLE", title},
            {"TRIMORA_FILTER", saveFilter(ext)},
            {"TRIMORA_EXT", ext},
            {"TRIMORA_NAME", std::string(name)},
            {"TRIMORA_DIR", std::string(dir)}};
}

// Overrides replace entries whatever their ASCII case, as Windows treats names: overriding PATH
// removes "Path=...". For a name given twice the last value wins, and an empty value leaves
// "NAME=" rather than removing the variable.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& current, const EnvList& overrides) {
    std::vector<std::string> out = current;
    for (const auto& [name, value] : overrides) {
        std::erase_if(out, [&](const std::string& e) { return equalFoldAscii(envName(e), name); });
        out.push_back(name + "=" + value);
    }
    return out;
}

// The cast to unsigned char matters where char is signed: bytes of non-ASCII UTF-8 text would
// otherwise be negative and rejected as control characters.
Result<std::string> revealCommandLine(std::string_view absPath) {
    // Explorer takes this line as written; a quote or a control character in the path
    // would end the quoted part and let the rest be read as further options.
    for (char c : absPath)
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return failf("invalid path {}", goQuote(absPath));
    if (absPath.empty()) return failf("missing path");
    std::string path(absPath);
    // A forward slash introduces options for Explorer, so C:/v/a.mp4 is passed as
    // /select,"C:\v\a.mp4".
    for (auto& c : path)
        if (c == '/') c = '\\';
    return "explorer.exe /select,\"" + path + "\"";
}

}  // namespace platform::win

namespace platform {

// Matches without regard to ASCII case, so "png" gives "PNG image"; any extension not listed is
// taken for video, as "mkv" gives "MKV video". An empty one would give a label with no format
// name, which is why saveFilter handles that case first.
std::string saveFilterLabel(std::string_view ext) {
    std::string upper(ext);
    for (auto& c : upper) c = win::upperAscii(c);
    if (upper == "TRIMORA") return "Projects";
    if (upper == "PNG") return "PNG image";
    return upper + " video";
}

}  // namespace platform
