/*
 * Writes the bytes to a temp file beside the target and then renames it over the target, so a
 * failed write leaves the old content in place.
 */
#include "util/atomic_write.hpp"

#include <filesystem>
#include <fstream>

#include "util/paths.hpp"

namespace fs = std::filesystem;

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
    std::error_code ec;
    fs::path target = fsPath(path);
    fs::path dir = target.parent_path();
    // A bare file name has an empty parent, so there is no folder to create.
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return failf("mkdir {}: {}", pathText(dir), ec.message());
    }
    fs::path tmp = fsPath(path + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return failf("open {}: {}", pathText(tmp), std::error_code(errno, std::generic_category()).message());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a full disk may show up only here; hence the check after
        // it.
        out.close();
        if (!out) return failf("write {}: {}", pathText(tmp), std::error_code(errno, std::generic_category()).message());
    }
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(tmp, target, ec);
    if (ec) return failf("rename {} {}: {}", pathText(tmp), pathText(target), ec.message());
    return ok();
}
