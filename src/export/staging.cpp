#include "export/staging.hpp"

#include <filesystem>

#include "export/names.hpp"
#include "fs/paths.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

Result<StagedOutput> StagedOutput::create(const std::string& final) {
    fs::path target = fsPath(final);
    auto dir = makeTempDir(pathText(target.parent_path()), ".trimora-tmp-");
    if (!dir) return fail(wrap("could not create a temporary folder next to the output", dir.error()));
    StagedOutput s;
    s.dir_ = *dir;
    // The output's own name marks the partial file (ffmpeg's messages and the folder show which
    // output it is); a name near the system's limit takes a short one instead, since the folder is ours alone.
    const std::string ext = pathExt(pathText(target.filename()));
    std::string name = pathText(target.stem()) + ".trimora-part" + ext;
    if (name.size() > 255) name = "part" + ext;
    s.file_ = pathText(fsPath(*dir) / fsPath(name));
    s.final_ = final;
    return s;
}

StagedOutput::~StagedOutput() { removeAllQuietly(dir_); }

Status StagedOutput::commit() {
    std::error_code ec;
    fs::rename(fsPath(file_), fsPath(final_), ec);
    if (ec) return fail(systemError("rename", file_ + " " + final_, ec));
    return ok();
}
