#include "export/chapters.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ffmpeg/command.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

bool wantsChapters(const ExportRequest& req, const std::string& ext, size_t clipCount) {
    const std::string e = toLower(ext);
    return req.Chapters && req.Join && clipCount >= 2 &&
           (e == ".mp4" || e == ".m4v" || e == ".mov" || e == ".mkv");
}

std::vector<Chapter> clipChapters(const std::vector<clipJob>& clips, const std::vector<double>& lengths) {
    std::vector<Chapter> out;
    double at = 0;
    for (size_t i = 0; i < clips.size(); i++) {
        const double len = i < lengths.size() ? lengths[i] : clips[i].dur();
        std::string title = trim(clips[i].name);
        if (title.empty()) title = pathText(fsPath(clips[i].m->Name).stem());
        out.push_back({at, at + len, std::move(title)});
        at += len;
    }
    return out;
}

namespace {
// ffmetadata gives '=', ';', '#', '\' and line ends a backslash before them.
std::string escapeMeta(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\r') continue;
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
        out += c;
    }
    return out;
}

// ffmpeg 5.1's reader takes any line end after a backslash for an escaped one, even after an
// escaped backslash: "title=a\\" joins the next line and the next chapter is lost. No escape
// can end a line in a backslash, so such a title goes on the command line instead.
bool titleOnCommandLine(const std::string& title) { return !title.empty() && title.back() == '\\'; }
}  // namespace

std::string ffmetadata(const std::vector<Chapter>& chapters) {
    std::string out = ";FFMETADATA1\n";
    for (auto& c : chapters) {
        auto ms = [](double s) { return std::llround(std::max(0.0, s) * 1000); };
        out += fmt::format("[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\n", ms(c.start), ms(c.end));
        if (!titleOnCommandLine(c.title)) out += "title=" + escapeMeta(c.title) + "\n";
    }
    return out;
}

Status addChapters(std::vector<std::string>& args, const std::string& dir, const std::vector<Chapter>& chapters) {
    const std::string path = pathText(fsPath(dir) / "chapters.txt");
    if (auto st = platform::writeTextFile(path, ffmetadata(chapters)); !st) return st;
    // The new input goes right after the last one, so it takes none of the output's options.
    int inputs = 0;
    size_t after = 0;
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "-i") {
            inputs++;
            after = i + 2;
        }
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(after), {"-f", "ffmetadata", "-i", path});
    args.insert(args.end(), {"-map_chapters", std::to_string(inputs)});
    for (size_t i = 0; i < chapters.size(); i++)
        if (titleOnCommandLine(chapters[i].title))
            args.insert(args.end(), {"-metadata:c:" + std::to_string(i), "title=" + chapters[i].title});
    return ok();
}

double mediaDuration(const Context& ctx, const Tools& tools, const std::string& path, double fallback) {
    auto out = command(ctx, tools.FFprobe, {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path})
                   .output();
    double d = 0;
    if (!out || !parseDouble(trimView(*out), d) || !(d > 0)) return fallback;
    return d;
}
