// Private folders and files, file identity and non-blocking opens on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/platform.hpp"
#include "util/paths.hpp"

namespace platform {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
    return systemError(op, path, std::error_code(err, std::generic_category()));
}

class PosixInputFile : public InputFile {
public:
    PosixInputFile(int fd, const struct stat& st, std::string path) : fd_(fd), st_(st), path_(std::move(path)) {}
    ~PosixInputFile() override { ::close(fd_); }
    long long size() const override { return static_cast<long long>(st_.st_size); }
    std::chrono::system_clock::time_point modified() const override {
        return std::chrono::system_clock::from_time_t(st_.st_mtim.tv_sec) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st_.st_mtim.tv_nsec));
    }
    Result<size_t> readAt(long long offset, char* buf, size_t n) override {
        for (;;) {
            ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) return fail(sysError("read", path_, errno));
        }
    }
    std::string childPath() const override {
#ifdef __linux__
        // /proc/self would be the child's own: the entry is named by our process id.
        return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
#else
        return path_;
#endif
    }

private:
    int fd_;
    struct stat st_;
    std::string path_;
};

}  // namespace

Status makePrivateDir(const std::string& path) {
    if (!isOwnFolder(path)) return failf("{} is not a folder of Trimora's own; its rights stay as they are", path);
    const std::filesystem::path p = fsPath(path);
    std::error_code ec;
    if (isOwnFolder(pathText(p.parent_path()))) {
        if (auto st = makePrivateDir(pathText(p.parent_path())); !st) return st;
    } else {
        std::filesystem::create_directories(p.parent_path(), ec);
        if (ec) return failf("mkdir {}: {}", pathText(p.parent_path()), ec.message());
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
    // Opened without following a link, so what is changed is the folder at our name itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    struct stat st {};
    Status result = ok();
    if (::fstat(fd, &st) != 0) result = fail(sysError("stat", path, errno));
    else if (st.st_uid != ::geteuid()) result = failf("{} belongs to another user", path);
    // Group and others lose every right; the owner's own bits (a folder the user made
    // read-only stays so) are kept.
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) result = fail(sysError("chmod", path, errno));
    ::close(fd);
    return result;
}

Status createPrivateDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return fail(sysError("mkdir", path, errno));
    // The umask may have taken bits away, never added any; 0700 is exact either way.
    ::chmod(path.c_str(), 0700);
    return ok();
}

Status writeNewPrivateFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("create", path, errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(sysError("write", path, err));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return fail(sysError("write", path, errno));
    return ok();
}

Result<bool> moveIfFree(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(sysError("rename", from + " " + to, err));
    // A file system without the flag: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) {
        err = errno;
        if (err == EEXIST) return false;
        return fail(sysError("link", from + " " + to, err));
    }
    ::unlink(from.c_str());
    return true;
}

void makeFilePrivate(const std::string& path) {
    // The file at the name itself: a link there is left alone, not followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

std::optional<FileId> fileId(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<std::unique_ptr<InputFile>> openRegularFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        return fail(Error(sysError("open", path, err).message(), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(errorf("{} is not a regular file", path));
    }
    // Regular files ignore the flag; cleared so reads behave the ordinary way everywhere.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<InputFile>(new PosixInputFile(fd, st, path));
}

Status requireRegularFile(const std::string& path) {
    auto f = openRegularFile(path);
    if (!f) return fail(f.error());
    return ok();
}

std::string launchDir() {
    std::string cfg = userConfigDir();
    return cfg.empty() ? "" : pathText(fsPath(cfg) / "trimora");
}

namespace {
class PosixHeldFile final : public HeldFile {
public:
    PosixHeldFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~PosixHeldFile() override { ::close(fd_); }
    Status append(std::string_view text) override {
        while (!text.empty()) {
            ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(sysError("write", path_, errno));
            text.remove_prefix(static_cast<size_t>(n));
        }
        return ok();
    }

private:
    int fd_;
    std::string path_;
};
}  // namespace

Result<std::unique_ptr<HeldFile>> holdNewFile(const std::string& path) {
    // Made and locked under a name no reader looks at, then renamed: a reader never finds the
    // record unlocked while its owner lives. The lock belongs to the open file and moves with it.
    std::string fresh = path + ".new";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("create", fresh, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(fresh.c_str());
        return fail(sysError("lock", path, e));
    }
    return std::unique_ptr<HeldFile>(std::make_unique<PosixHeldFile>(fd, path));
}

std::optional<std::string> readUnheldFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        if (n == 0) out = std::move(text);
    }
    ::close(fd);
    return out;
}

}  // namespace platform
