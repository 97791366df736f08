#pragma once
// One folder at a time for the page's own file browser.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json_fwd.hpp"

struct FsEntry {
    std::string Name;
    std::string Path;
    bool Dir = false;   // a folder, or a link to one
    int64_t Size = 0;
    int64_t Mod = 0;    // seconds since 1970-01-01 UTC
};

struct FolderListing {
    std::string Path;     // absolute, cleaned
    std::string Parent;   // "" at a root
    std::vector<FsEntry> Entries;
};

// True if `path` exists and is a folder (links followed).
bool isDir(const std::string& path);

// Lists `path` (a folder, or a file whose folder is meant; "" means the home folder's
// "Videos", else the home folder), keeping sub-folders and the files whose extension is
// one of `exts` (every file when `all`). Hidden and unfinished export files never appear.
// The error text is "cannot open folder: ..." ready for the reply.
Result<FolderListing> listFolder(const std::string& path, const std::vector<std::string>& exts, bool all,
                                 const std::string& home);

Json fsEntryJSON(const FsEntry& e);

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

// GET /api/fs/list?path=&kind=&all=
void handleFSList(http::ResponseWriter& w, http::Request& r);
// POST /api/fs/exists {"paths": [...]} -> {"exists": [true, false, ...]}: which are files.
void handleFSExists(http::ResponseWriter& w, http::Request& r);
// POST /api/fs/resolve {"files": [{"name", "size"}], "dirs": [folders to look in first]} ->
// {"paths": [path or null, ...]}: where files dropped from a file manager are.
void handleFSResolve(http::ResponseWriter& w, http::Request& r);
// POST /api/fs/mkdir {"path": folder} -> {"path": folder}: the folder and its missing parents.
void handleFSMakeFolder(http::ResponseWriter& w, http::Request& r);
