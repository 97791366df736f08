// Whole-file writes, the same on every system.
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "platform/random.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

// The bytes in a new private file of a random name beside `target`: created exclusively,
// so a link or file another user planted in a shared folder is never opened, and short, so
// a target name near the length limit still leaves room for it.
Result<std::string> writeBeside(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::path dir = target.parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return failf("mkdir {}: {}", pathText(dir), ec.message());
    }
    std::string tmp = pathText(dir / fsPath(".trimora-tmp-" + randomHex(8)));
    if (auto st = writeNewPrivateFile(tmp, bytes); !st) return fail(st.error());
    return tmp;
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(fsPath(path), ec);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
    const fs::path target = fsPath(path);
    auto tmp = writeBeside(target, bytes);
    if (!tmp) return fail(tmp.error());
    // A link at the final name is itself replaced, never followed.
    std::error_code ec;
    fs::rename(fsPath(*tmp), target, ec);
    if (ec) {
        removeQuietly(*tmp);
        return failf("rename {} {}: {}", *tmp, path, ec.message());
    }
    return ok();
}

Status writeTextFile(const std::string& path, std::string_view bytes) {
    const fs::path p = fsPath(path);
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        f.close();
        if (!f) return fail(systemError("write", path, std::error_code(errno, std::generic_category())));
    }
    std::error_code ec;
    fs::permissions(p, fs::perms(0644), fs::perm_options::replace, ec);
    return ok();
}

Result<bool> writeFileIfFree(const std::string& path, std::string_view bytes) {
    auto tmp = writeBeside(fsPath(path), bytes);
    if (!tmp) return fail(tmp.error());
    auto moved = moveIfFree(*tmp, path);
    if (!moved || !*moved) removeQuietly(*tmp);
    return moved;
}

}  // namespace platform
