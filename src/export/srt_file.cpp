#include "export/srt_file.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "util/paths.hpp"

// "open /x/y: permission denied": the system's wording, lower-cased like every message.
static Error srtSystemError(std::string_view op, const std::string& path, const std::error_code& ec) {
    std::string msg = ec.message();
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
        msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return errorf("{} {}: {}", op, path, msg);
}

Result<std::vector<Cue>> loadSRT(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto p = fsPath(path);
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return fail(Error(fmt::format("caption file not found: {}", path), ErrorKind::NotFound));
        return fail(srtSystemError("stat", path, ec));
    }
    if (fs::is_directory(st)) return failf("{} is a folder", path);
    std::string name = pathText(p.filename());
    auto size = fs::file_size(p, ec);
    if (ec) return fail(srtSystemError("stat", path, ec));
    if (size > maxCaptionFileSize) return failf("{} is too large to be an .srt caption file", name);

    // Opened without blocking: a FIFO is refused at once instead of waiting for a writer.
    auto in = platform::openRegularFile(path);
    if (!in) return fail(in.error());
    std::string bytes;
    bytes.resize(static_cast<size_t>(std::min<long long>((*in)->size(), static_cast<long long>(maxCaptionFileSize))));
    size_t got = 0;
    while (got < bytes.size()) {
        auto n = (*in)->readAt(static_cast<long long>(got), bytes.data() + got, bytes.size() - got);
        if (!n) return fail(wrap("read " + path, n.error()));
        if (*n == 0) break;
        got += *n;
    }
    bytes.resize(got);

    return parseSRTFile(bytes, name);
}
