#pragma once
#include <string>

#include "util/error.hpp"

// Where an export output is written before it takes its final name: a fresh private folder
// (0700, created exclusively) in the output's folder, so ffmpeg never opens a name another
// user could have planted (a symlink at the partial name would redirect the write).
// The rename out of it replaces whatever is at the final name, a link itself included.
class StagedOutput {
public:
    static Result<StagedOutput> create(const std::string& final);
    StagedOutput(StagedOutput&& o) noexcept : dir_(std::move(o.dir_)), file_(std::move(o.file_)), final_(std::move(o.final_)) {
        o.dir_.clear();
    }
    StagedOutput& operator=(StagedOutput&&) = delete;
    ~StagedOutput();

    // The file to hand to ffmpeg.
    const std::string& path() const { return file_; }
    // Moves the finished file to its final name.
    Status commit();

private:
    StagedOutput() = default;
    std::string dir_, file_, final_;
};
