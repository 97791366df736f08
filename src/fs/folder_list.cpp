/*
 * Reads one folder from disk and returns its entries filtered, sorted and ready to be turned into
 * JSON. listFolder settles which folder is meant, opens it, and passes each entry through name,
 * type and extension checks before keeping it. File system calls report through error codes:
 * trouble with a single entry drops or blanks that entry, while trouble with the folder itself
 * becomes the "cannot open folder" result. No state is kept between calls.
 */
#include "fs/folder_list.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

namespace {

// Unfinished export files carry this in their names.
constexpr std::string_view partMarker = ".trimora-part";

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Absolute and lexically clean, without a trailing separator except at a root.
fs::path cleanAbsolute(const std::string& text) {
    // Empty text becomes ".", the working folder. When no absolute form can be had, the text is
    // cleaned as it stands.
    std::error_code ec;
    fs::path p = fs::absolute(fsPath(text.empty() ? "." : text), ec);
    if (ec) p = fsPath(text);
    p = p.lexically_normal();
    // "/a/b/" normalises to a path with an empty last part, and its parent is "/a/b". A root such
    // as "/" has no relative part and is left alone.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// The file clock's epoch differs between platforms, so the time goes through the system clock
// first. floor also rounds times before 1970 downwards instead of towards zero.
int64_t unixSeconds(fs::file_time_type t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// "Clip.MP4" gives "mp4"; a name without a dot, or ending in one, gives "".
std::string extensionLower(std::string_view name) {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : toLower(name.substr(dot + 1));
}

struct Info {
    bool dir = false;
    int64_t size = 0;
    int64_t mod = 0;
};

// Information of what `p` points to (links followed); false when it cannot be read.
bool targetInfo(const fs::path& p, Info& out) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec) return false;
    auto mtime = fs::last_write_time(p, ec);
    if (ec) return false;
    out.dir = fs::is_directory(st);
    out.size = 0;
    // Folders and special files keep size 0, and so does a file whose size cannot be read: that
    // alone does not make the entry fail.
    if (fs::is_regular_file(st)) {
        auto n = fs::file_size(p, ec);
        if (!ec) out.size = static_cast<int64_t>(n);
    }
    out.mod = unixSeconds(mtime);
    return true;
}

bool hasExt(const std::vector<std::string>& exts, std::string_view name) {
    return std::find(exts.begin(), exts.end(), extensionLower(name)) != exts.end();
}

}  // namespace

bool isDir(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(fsPath(path), ec);
}

Result<FolderListing> listFolder(const std::string& rawPath, const std::vector<std::string>& exts, bool all,
                                 const std::string& home) {
    std::string path = trim(rawPath);
    // Without a home folder as well, path stays empty here and cleanAbsolute turns it into the
    // working folder.
    if (path.empty()) {
        std::string videos = home.empty() ? "" : pathText(fsPath(home) / "Videos");
        path = isDir(videos) ? videos : home;
    }
    fs::path dir = cleanAbsolute(path);
    {
        // A path that does not exist is left unchanged, so that opening it below gives the error.
        std::error_code ec;
        auto st = fs::status(dir, ec);
        if (!ec && fs::exists(st) && !fs::is_directory(st)) dir = dir.parent_path();
    }

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    auto openError = [&](const std::error_code& e) {
        return failf("cannot open folder: {}: {}", pathText(dir), lowerFirst(e.message()));
    };
    if (ec) return openError(ec);

    FolderListing out;
    out.Path = pathText(dir);
    // A failed increment sets ec and moves the iterator to the end, so the loop stops the same way
    // for an error and for a finished folder; the check of ec after it tells them apart and
    // discards a partial listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& de = *it;
        std::string name = pathText(de.path().filename());
        if (name.empty() || name[0] == '.' || name.find(partMarker) != std::string::npos) continue;

        // The type usually comes with the listing itself, so files of other kinds are
        // dropped before any further system call.
        std::error_code tec;
        auto ownType = de.symlink_status(tec).type();
        if (tec) continue;
        if (!all && ownType == fs::file_type::regular && !hasExt(exts, name)) continue;

        Info info;
        if (!targetInfo(de.path(), info)) {
            if (ownType != fs::file_type::symlink) continue;
            // A link whose target is gone is listed as a file; its own time is not
            // portably readable, so it carries none.
            info = Info{};
        }
        // Links passed the earlier extension check because their own type is not a regular file.
        // Now that the target is known, links to folders stay, and links to files, broken ones
        // included, are judged by the link's own name.
        if (!info.dir && !all && !hasExt(exts, name)) continue;
        out.Entries.push_back(FsEntry{name, pathText(dir / de.path().filename()), info.dir, info.size, info.mod});
    }
    if (ec) return openError(ec);

    // Folders come first, then names without regard to case. Names equal in lower case keep the
    // order in which the system listed them.
    std::stable_sort(out.Entries.begin(), out.Entries.end(), [](const FsEntry& a, const FsEntry& b) {
        if (a.Dir != b.Dir) return a.Dir;
        return toLower(a.Name) < toLower(b.Name);
    });

    // The parent of a root is the root itself, which is how a root is recognised.
    fs::path parent = dir.parent_path();
    out.Parent = parent == dir ? "" : pathText(parent);
    return out;
}

Json fsEntryJSON(const FsEntry& e) {
    return Json{{"name", e.Name}, {"path", e.Path}, {"dir", e.Dir}, {"size", e.Size}, {"mod", e.Mod}};
}
