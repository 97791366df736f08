#include "ffmpeg/tools.hpp"

#include <filesystem>
#include <thread>

#include "ffmpeg/command.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

bool Tools::EncodersReady() const {
    std::lock_guard lk(mu);
    return ready;
}

bool Tools::HasEncoder(const std::string& name) const {
    std::lock_guard lk(mu);
    return encoders.count(name) > 0;
}

bool Tools::HasFilter(const std::string& name) const {
    std::lock_guard lk(mu);
    return filters.count(name) > 0;
}

std::vector<Codec> Tools::CodecList() const {
    std::lock_guard lk(mu);
    std::vector<Codec> out;
    for (auto& c : codecTable())
        if (encoders.count(c.Name)) out.push_back(c);
    return out;
}

void Tools::setDetected(std::set<std::string> encoderSet, std::set<std::string> filterSet) {
    std::lock_guard lk(mu);
    encoders = std::move(encoderSet);
    filters = std::move(filterSet);
    ready = true;
}

std::string hwPixFmt(std::string_view encoder) { return endsWith(encoder, "_qsv") ? "nv12" : "yuv420p"; }

std::set<std::string> parseEncoderList(std::string_view out) {
    std::set<std::string> names;
    for (auto& line : split(out, "\n")) {
        auto f = fields(line);
        if (f.size() >= 2 && f[0].size() == 6 && (f[0][0] == 'V' || f[0][0] == 'A')) names.insert(f[1]);
    }
    return names;
}

std::set<std::string> parseFilterList(std::string_view out) {
    std::set<std::string> names;
    for (auto& line : split(out, "\n")) {
        auto f = fields(line);
        if (f.size() >= 3 && f[2].find("->") != std::string::npos) names.insert(f[1]);
    }
    return names;
}

void Tools::detectEncoders(const Context& ctx) {
    std::set<std::string> listed, filterSet;
    {
        // One limit for both listings; they run side by side since neither needs the other.
        auto lctx = Context::withTimeout(ctx, std::chrono::seconds(20));
        std::thread filtersTask([&] {
            if (auto out = command(lctx, FFmpeg, {"-hide_banner", "-filters"}).output()) filterSet = parseFilterList(*out);
        });
        if (auto out = command(lctx, FFmpeg, {"-hide_banner", "-encoders"}).output()) listed = parseEncoderList(*out);
        filtersTask.join();
        lctx.cancel();
    }

    std::set<std::string> found;
    std::mutex foundMu;
    std::vector<std::thread> trials;
    for (auto& c : codecTable()) {
        if (!listed.count(c.Name)) continue;
        if (!c.HW) {
            std::lock_guard lk(foundMu);  // trials started earlier in the table may be adding too
            found.insert(c.Name);
            continue;
        }
        trials.emplace_back([&, name = c.Name] {
            auto tctx = Context::withTimeout(ctx, std::chrono::seconds(15));
            auto cmd = command(tctx, FFmpeg,
                               {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                "color=c=black:s=640x360:r=25", "-frames:v", "5", "-pix_fmt", hwPixFmt(name), "-c:v",
                                name, "-f", "null", "-"});
            cmd.pipeStdout = false;
            bool ok = false;
            if (cmd.start()) {
                auto code = cmd.wait();
                ok = code && *code == 0;
            }
            tctx.cancel();
            if (ok) {
                std::lock_guard lk(foundMu);
                found.insert(name);
            }
        });
    }
    for (auto& t : trials) t.join();
    setDetected(std::move(found), std::move(filterSet));
}

std::jthread startDetectEncoders(std::shared_ptr<Tools> tools, Context ctx) {
    return std::jthread([tools = std::move(tools), ctx = std::move(ctx)] { tools->detectEncoders(ctx); });
}

std::string findToolFrom(const std::string& name, const std::optional<std::string>& exePath) {
    std::string file = name + platform::exeSuffix();
    if (exePath) {
        std::error_code ec;
        fs::path exe = fsPath(*exePath);
        fs::path resolved = fs::canonical(exe, ec);
        if (ec) resolved = exe;
        fs::path dir = resolved.parent_path();
        for (const fs::path& cand : {dir / file, dir / "ffmpeg" / file, dir / "bin" / file, dir / "ffmpeg" / "bin" / file}) {
            if (fs::exists(cand, ec) && !fs::is_directory(cand, ec)) return pathText(cand);
        }
    }
    std::string found = platform::lookPath(file);
    if (found.empty()) return "";
    std::error_code ec;
    fs::path abs = fs::absolute(fsPath(found), ec);
    return ec ? found : pathText(abs);
}

std::string findTool(const std::string& name) {
    auto exe = platform::executablePath();
    return findToolFrom(name, exe ? std::optional<std::string>(*exe) : std::nullopt);
}

std::shared_ptr<Tools> findTools(const std::string& ffmpegPath, const std::string& ffprobePath) {
    auto t = std::make_shared<Tools>();
    t->FFmpeg = ffmpegPath.empty() ? findTool("ffmpeg") : ffmpegPath;
    t->FFprobe = ffprobePath.empty() ? findTool("ffprobe") : ffprobePath;
    if (!t->FFmpeg.empty()) {
        auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
        auto out = command(ctx, t->FFmpeg, {"-hide_banner", "-version"}).output();
        ctx.cancel();
        if (!out) {
            t->FFmpeg.clear();
        } else {
            std::string_view v = *out;
            t->Version = trim(v.substr(0, v.find('\n')));
        }
    }
    return t;
}

const std::vector<std::string>& ffmpegBaseArgs() {
    static const std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y",       "-loglevel",
                                                  "error",        "-progress", "pipe:1", "-nostats"};
    return args;
}
