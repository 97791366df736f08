/*
 * Loads an SRT file into cues: it rules out missing paths, folders and oversized files with a
 * message for each, then reads the bytes up to the size limit and hands them to parseSRTFile with
 * the bare file name.
 */
#include "export/srt_file.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "util/paths.hpp"

Result<std::vector<Cue>> loadSRT(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto p = fsPath(path);
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
        // A missing file can show up with or without an error code, and a path that runs through a
        // plain file counts as missing too.
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return fail(Error(fmt::format("caption file not found: {}", path), ErrorKind::NotFound));
        return fail(systemError("stat", path, ec));
    }
    if (fs::is_directory(st)) return failf("{} is a folder", path);
    std::string name = pathText(p.filename());
    auto size = fs::file_size(p, ec);
    if (ec) return fail(systemError("stat", path, ec));
    if (size > maxCaptionFileSize) return failf("{} is too large to be an .srt caption file", name);

    // Opened without blocking: a FIFO is refused at once instead of waiting for a writer.
    auto in = platform::openRegularFile(path);
    if (!in) return fail(in.error());
    std::string bytes;
    // Capped again, since the file may have grown after the size check above.
    bytes.resize(static_cast<size_t>(std::min<long long>((*in)->size(), static_cast<long long>(maxCaptionFileSize))));
    size_t got = 0;
    while (got < bytes.size()) {
        auto n = (*in)->readAt(static_cast<long long>(got), bytes.data() + got, bytes.size() - got);
        if (!n) return fail(wrap("read " + path, n.error()));
        // The file ended early; the resize after the loop drops the unread tail.
        if (*n == 0) break;
        got += *n;
    }
    bytes.resize(got);

    return parseSRTFile(bytes, name);
}
