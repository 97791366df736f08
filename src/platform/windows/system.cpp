// Identity, folders, program search and the CNG crypto calls of the Windows layer.
#include "platform/windows/win32.hpp"

#include <bcrypt.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/win_rules.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace winsys {

// The first call measures and the second fills. The length is passed explicitly, so the view needs
// no terminator and none is counted in the result. Empty input returns early because the API
// treats a zero length as an error. With flags 0, malformed UTF-8 becomes replacement characters
// instead of failing.
std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Reverse of wide(), with the same measure-then-fill steps. The last two arguments must stay null:
// Windows rejects a default character for CP_UTF8.
std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence
    // the cast, and LocalFree must release it. IGNORE_INSERTS is needed because no arguments are
    // supplied for placeholders such as %1.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    // System messages end in a line break, so trimming has to come before the periods can be
    // removed: "Access is denied.\r\n" ends up as "access is denied".
    text = trim(text);
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty()) return "windows error " + std::to_string(code);
    // Two leading capitals suggest an abbreviation, which keeps its case; a single one is lowered
    // so the text reads on after a prefix.
    if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string getenv(const std::string& name) {
    std::wstring wname = wide(name);
    // This size includes the terminator, while the second call returns the length without it, so
    // the resize drops the trailing null.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::wstring buf(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    buf.resize(n);
    return narrow(buf);
}

std::string windowsDirFile(const char* name) {
    wchar_t buf[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, not a length written, so `buf` must not be
    // read. The bare name is returned then.
    if (n == 0 || n >= MAX_PATH) return name;
    return narrow(std::wstring_view(buf, n)) + "\\" + name;
}

std::string systemDirFile(const char* name) {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return name;
    return narrow(std::wstring_view(buf, n)) + "\\" + name;
}

}  // namespace winsys

using namespace winsys;

std::string exeSuffix() { return ".exe"; }
std::string osName() { return "windows"; }
std::string pathSeparator() { return "\\"; }
bool namesFoldCase() { return true; }

// A name that does not fit is cut off and the returned count equals the buffer size, so only a
// smaller count proves the path is whole. The buffer grows 260, 520, 1040 and so on until it fits.
Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(lastError("GetModuleFileName"));
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);  // long-path aware: the name may exceed MAX_PATH
    }
}

namespace {

std::string knownFolder(const KNOWNFOLDERID& id, const char* envFallback) {
    PWSTR p = nullptr;
    std::string out;
    // DONT_VERIFY returns the path even when the folder does not exist, so callers cannot assume
    // that it does.
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p)) && p) out = narrow(p);
    // Must run whether or not the call succeeded; freeing null does nothing.
    CoTaskMemFree(p);
    return out.empty() ? winsys::getenv(envFallback) : out;
}

}  // namespace

std::string homeDir() { return knownFolder(FOLDERID_Profile, "USERPROFILE"); }
std::string userConfigDir() { return knownFolder(FOLDERID_RoamingAppData, "APPDATA"); }
std::string userCacheDir() { return knownFolder(FOLDERID_LocalAppData, "LOCALAPPDATA"); }

std::string tempDir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    // A count above MAX_PATH would be the size required rather than text in `buf`, so it is
    // treated like a failure and leaves `t` empty.
    std::wstring t = (n > 0 && n <= MAX_PATH) ? std::wstring(buf, n) : std::wstring();
    // Keep "C:\" whole; drop the trailing separator of any deeper folder.
    while (t.size() > 3 && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
    if (t.empty()) return windowsDirFile("Temp");
    return narrow(t);
}

std::vector<std::string> listRoots() { return win::rootsFromDriveMask(GetLogicalDrives()); }

// Returns the absolute path of the first match, or "" when nothing is found. PATH folders are
// tried in order, and within a folder the extensions in PATHEXT order.
std::string lookPath(const std::string& name) {
    if (name.empty()) return "";
    // The error_code form makes an unreadable or malformed path count as "not a file" instead of
    // throwing.
    auto isFile = [](const std::string& p) {
        std::error_code ec;
        return fs::is_regular_file(fsPath(p), ec);
    };
    std::vector<std::string> exts;
    // Entries are lower-cased and given a leading dot if they lack one, so "EXE" and ".EXE" both
    // become ".exe".
    for (auto& e : split(toLower(winsys::getenv("PATHEXT")), ";"))
        if (!e.empty()) exts.push_back(e[0] == '.' ? e : "." + e);
    if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
    auto tryName = [&](const std::string& base) -> std::string {
        auto slash = base.find_last_of("\\/:");
        std::string last = slash == std::string::npos ? base : base.substr(slash + 1);
        // Only a dot in the last component counts, not one in a folder name. "tool.exe" is tried
        // as written first; "tool-1.2" is too, and then goes on to "tool-1.2.exe". A file without
        // any extension is never matched by its bare name.
        if (last.find('.') != std::string::npos && isFile(base)) return base;
        for (const auto& e : exts)
            if (isFile(base + e)) return base + e;
        return "";
    };
    auto absolute = [](const std::string& p) {
        std::error_code ec;
        auto a = fs::absolute(fsPath(p), ec);
        return ec ? p : pathText(a);
    };
    // A name with a folder part is used as it is; a bare name is only searched on PATH,
    // never in the working folder, so a file planted there cannot stand in for a tool.
    if (name.find_first_of("\\/:") != std::string::npos) {
        auto found = tryName(name);
        return found.empty() ? "" : absolute(found);
    }
    for (auto& dir : split(winsys::getenv("PATH"), ";")) {
        std::string d = trim(dir);
        // PATH entries may be quoted; the quotes are not part of the folder name.
        if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
        // An empty entry would otherwise turn into "\name", the root of the current drive, and
        // d.back() below needs at least one character.
        if (d.empty()) continue;
        auto found = tryName(d + (d.back() == '\\' || d.back() == '/' ? "" : "\\") + name);
        if (!found.empty()) return absolute(found);
    }
    return "";
}

// Returns false as soon as one request fails; the buffer may then be partly filled and must not be
// used. Zero bytes succeed at once.
bool randomBytes(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // The API takes a 32-bit length, so larger requests go in pieces of at most 1 GiB.
        ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

// The one-call BCryptHash exists only from Windows 10 on, and linking it would stop the
// program from loading on the Windows 7 and 8 the manifest declares; the object form works
// everywhere. The provider is opened once and shared (CNG allows that across threads).
std::string sha1(std::string_view data) {
    // Initialised once, even when several threads arrive together. A failed open leaves null,
    // which clears `ok` below and makes the call throw.
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    std::string digest(20, '\0');
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no object buffer given, CNG allocates the memory for the hash state itself, and
    // BCryptDestroyHash gives it back.
    bool ok = alg && BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    // Empty input skips the loop and still yields a proper digest, that of zero bytes.
    while (ok && !data.empty()) {
        ULONG chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0));
        data.remove_prefix(chunk);
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 20, 0));
    // Comes before the throw so that a failure halfway does not leak the hash object.
    if (hash) BCryptDestroyHash(hash);
    // Identifiers are derived from this digest: a silent wrong value would mix sources up.
    if (!ok) throw std::runtime_error("SHA-1 failed");
    return digest;
}

// The Windows heap returns large blocks to the system on its own.
bool videoHardwareMayExist() { return true; }

void releaseFreeMemory() {}

}  // namespace platform
