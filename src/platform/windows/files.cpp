// Private folders and files, file identity and non-blocking opens on Windows. Folders below
// the user's profile (AppData) are private by their inherited access rules; no mode bits exist.
#include "platform/windows/win32.hpp"

#include <filesystem>

#include "platform/platform.hpp"
#include "util/paths.hpp"

namespace platform {

using namespace winsys;

namespace {

// Moves the 1601 origin to the 1970 one of system_clock, then converts to that clock's own tick. A
// value of kEpochDiff + 10000000 comes out as one second after the epoch.
std::chrono::system_clock::time_point fromFileTime(FILETIME ft) {
    // 100 ns ticks since 1601-01-01.
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    constexpr unsigned long long kEpochDiff = 116444736000000000ULL;
    // Earlier times, a zero FILETIME included, become the epoch itself; the unsigned subtraction
    // below would otherwise wrap to a huge value.
    if (u.QuadPart < kEpochDiff) return {};
    auto ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>(static_cast<long long>(u.QuadPart - kEpochDiff));
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(ticks));
}

// Owns the handle from construction on. Size and modification time come from the information taken
// at opening, so they do not follow later writes, which the share mode permits.
class WinInputFile : public InputFile {
public:
    WinInputFile(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info, std::string path)
        : h_(h), info_(info), path_(std::move(path)) {}
    ~WinInputFile() override { CloseHandle(h_); }
    long long size() const override {
        // The high half counts units of 4 GiB: high 1 and low 5 give 4294967301 bytes.
        return static_cast<long long>((static_cast<unsigned long long>(info_.nFileSizeHigh) << 32) | info_.nFileSizeLow);
    }
    std::chrono::system_clock::time_point modified() const override { return fromFileTime(info_.ftLastWriteTime); }
    // The offset travels with each call, so reads do not depend on an earlier file position. One
    // call returns at most 1 GiB and may return less than asked, so callers must go by the
    // returned count; zero means the end for a non-empty request.
    Result<size_t> readAt(long long offset, char* buf, size_t n) override {
        OVERLAPPED ov{};
        // The 64-bit offset is split into halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
        // 1.
        ov.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
        if (!ReadFile(h_, buf, want, &got, &ov)) {
            // With an OVERLAPPED offset, reading at or past the end fails with this code instead
            // of succeeding with zero bytes.
            if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
            return fail(lastError("read file"));
        }
        return static_cast<size_t>(got);
    }
    // Named pipes live in a namespace of their own, and the file is held open as it is read.
    std::string childPath() const override { return path_; }

private:
    HANDLE h_;
    BY_HANDLE_FILE_INFORMATION info_;
    std::string path_;
};

}  // namespace

Status makePrivateDir(const std::string& path) {
    if (!isOwnFolder(path)) return failf("{} is not a folder of Trimora's own; its rights stay as they are", path);
    std::error_code ec;
    // Creates missing parents too, and a folder that already exists counts as success.
    std::filesystem::create_directories(fsPath(path), ec);
    if (ec) return failf("mkdir {}: {}", path, ec.message());
    return ok();
}

Result<bool> moveIfFree(const std::string& from, const std::string& to) {
    // Without flags an existing target is never replaced, so the test and the move are a single
    // step with no gap for another process. A file cannot be moved to another volume this way
    // either; that comes back as an error, not as false.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return fail(lastError("rename " + from + " " + to));
}

Status createPrivateDir(const std::string& path) {
    // Unlike makePrivateDir, this fails when the folder already exists or its parent is missing,
    // so success proves that this call created it.
    if (!CreateDirectoryW(wide(path).c_str(), nullptr)) return fail(lastError("mkdir " + path));
    return ok();
}

// CREATE_NEW refuses an existing file, and share mode 0 keeps others from opening this one until
// it is complete. On a failed write the partial file is removed.
Status writeNewPrivateFile(const std::string& path, std::string_view bytes) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("create " + path));
    while (!bytes.empty()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit length, hence pieces of at most 1 GiB. A write of zero bytes
        // counts as failure, or the loop would never end.
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30)), &n, nullptr) || n == 0) {
            // Captured first, because the two calls below can overwrite the thread's last error.
            // The handle must close before the delete, as it shares no delete access.
            Error e = lastError("write " + path);
            CloseHandle(h);
            DeleteFileW(wide(path).c_str());
            return fail(e);
        }
        bytes.remove_prefix(n);
    }
    CloseHandle(h);
    return ok();
}

void makeFilePrivate(const std::string&) {}

std::optional<FileId> fileId(const std::string& path) {
    // Access 0 asks only for metadata, so a file that others hold without sharing can still be
    // identified. The backup flag is what lets folders be opened.
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    bool got = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!got) return std::nullopt;
    // Volume serial and file index together are equal for two paths to the same file, hard links
    // included. No handle stays open, so the index may be reused once the file is deleted.
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<std::unique_ptr<InputFile>> openRegularFile(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + path));
    BY_HANDLE_FILE_INFORMATION info{};
    // Devices and pipes fail the type test. The order matters: the attributes are read only after
    // the second call has filled info.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return fail(errorf("{} is not a regular file", path));
    }
    return std::unique_ptr<InputFile>(new WinInputFile(h, info, path));
}

// Opens for reading and closes at once, so an unreadable file fails too; the answer holds only for
// that moment.
Status requireRegularFile(const std::string& path) {
    auto f = openRegularFile(path);
    if (!f) return fail(f.error());
    return ok();
}

std::string launchDir() {
    std::string local = userCacheDir();
    // No cache folder gives an empty result rather than a relative "Trimora" path.
    return local.empty() ? "" : pathText(fsPath(local) / "Trimora");
}

namespace {
// Held by keeping it open for writing with no one else allowed to write: a reader that will
// not share writing cannot open it until the owner's handle closes, which its end does.
class WinHeldFile final : public HeldFile {
public:
    WinHeldFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
    ~WinHeldFile() override { CloseHandle(h_); }
    // A failure part-way leaves the bytes already written in the file.
    Status append(std::string_view text) override {
        while (!text.empty()) {
            DWORD n = 0;
            if (!WriteFile(h_, text.data(), static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30)), &n, nullptr) || n == 0)
                return fail(lastError("write " + path_));
            text.remove_prefix(n);
        }
        return ok();
    }

private:
    HANDLE h_;
    std::string path_;
};
}  // namespace

Result<std::unique_ptr<HeldFile>> holdNewFile(const std::string& path) {
    // Append access alone puts each write at the end of the file. Sharing only reads is what makes
    // readUnheldFile fail while this handle is open.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("create " + path));
    return std::unique_ptr<HeldFile>(std::make_unique<WinHeldFile>(h, path));
}

std::optional<std::string> readUnheldFile(const std::string& path) {
    // Not sharing writes makes the open fail while a holder has the file, and keeps new writers
    // out during the read. The reparse flag opens a link itself instead of following it.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text;
    char buf[4096];
    DWORD n = 0;
    bool okRead = true;
    while ((okRead = ReadFile(h, buf, sizeof buf, &n, nullptr)) && n > 0) text.append(buf, n);
    CloseHandle(h);
    // A failed read discards the partial text, so an empty string means the file was really empty.
    if (!okRead) return std::nullopt;
    return text;
}

}  // namespace platform
