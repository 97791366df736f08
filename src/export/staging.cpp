#include "export/staging.hpp"

#include <filesystem>

#include "export/names.hpp"
#include "export/tempdir.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

Result<StagedOutput> StagedOutput::create(const std::string& final) {
    fs::path target = fsPath(final);
    auto dir = makeTempDir(pathText(target.parent_path()), ".trimora-tmp-");
    if (!dir) return fail(wrap("could not create a temporary folder next to the output", dir.error()));
    StagedOutput s;
    s.dir_ = *dir;
    // A short name: the folder is ours alone, and the output's own name may be near the
    // system's limit already (a longer staging name would fail where the output would not).
    s.file_ = pathText(fsPath(*dir) / fsPath("part" + pathExt(pathText(target.filename()))));
    s.final_ = final;
    return s;
}

StagedOutput::~StagedOutput() { removeAllQuietly(dir_); }

Status StagedOutput::commit() {
    std::error_code ec;
    fs::rename(fsPath(file_), fsPath(final_), ec);
    if (ec) return fail(fsError("rename", file_ + " " + final_, ec));
    return ok();
}
