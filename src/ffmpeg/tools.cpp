/*
 * Finds ffmpeg and ffprobe, checks that ffmpeg runs, and learns which encoders and filters it can
 * use. findTools comes first; startVersionRetry settles a version it left pending, and
 * startDetectEncoders fills the encoder and filter sets on another thread. Version and listings
 * are cached by tool path, size and modification time, while GPU encoders are tried anew at each
 * detection. mu guards the version and the detected sets; the tool paths are read without it, so
 * they must not change once threads share the object.
 */
#include "ffmpeg/tools.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "ffmpeg/command.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

std::string Tools::version() const {
    std::lock_guard lk(mu);
    return version_;
}

bool Tools::versionPending() const {
    std::lock_guard lk(mu);
    return versionPending_;
}

void Tools::setVersion(std::string v, bool pending) {
    std::lock_guard lk(mu);
    version_ = std::move(v);
    versionPending_ = pending;
}

// False until setDetected has run, which lets a caller tell "not known yet" from "not there" when
// hasEncoder says no.
bool Tools::encodersReady() const {
    std::lock_guard lk(mu);
    return ready;
}

bool Tools::hasEncoder(const std::string& name) const {
    std::lock_guard lk(mu);
    return encoders.count(name) > 0;
}

bool Tools::hasFilter(const std::string& name) const {
    std::lock_guard lk(mu);
    return filters.count(name) > 0;
}

std::vector<Codec> Tools::codecList() const {
    std::lock_guard lk(mu);
    std::vector<Codec> out;
    for (auto& c : codecTable())
        if (encoders.count(c.Name)) out.push_back(c);
    return out;
}

bool Tools::hasBitstreamFilter(const std::string& name) const {
    std::lock_guard lk(mu);
    // Until a listing has been stored the answer is yes for any name, so an unknown build is not
    // treated as lacking a filter.
    return !bsfs || bsfs->count(name) > 0;
}

void Tools::setBitstreamFilters(std::set<std::string> names) {
    std::lock_guard lk(mu);
    bsfs = std::move(names);
}

// Both sets and the ready flag change under one lock, so no reader sees ready with half the
// result.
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
        // A row such as "V....D libx264" starts with six flag characters, V for video or A for
        // audio; subtitle encoders (S) fall out here.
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

std::set<std::string> parseBitstreamFilterList(std::string_view out) {
    std::set<std::string> names;
    for (auto& line : split(out, "\n")) {
        auto f = fields(line);
        // Each filter stands alone on its line, so lines of several words are dropped, as is a
        // one-word heading ending in a colon.
        if (f.size() == 1 && f[0].back() != ':') names.insert(f[0]);
    }
    return names;
}

namespace {

// What identifies one build of a tool without running it.
struct ToolStamp {
    uintmax_t size = 0;
    long long mtime = 0;
};

// Gives nothing when either value cannot be read, and then the cache is neither used nor written
// for that tool.
std::optional<ToolStamp> stampOf(const std::string& path) {
    std::error_code ec;
    fs::path p = fsPath(path);
    auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    auto when = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return ToolStamp{size, static_cast<long long>(when.time_since_epoch().count())};
}

Json readCache(const std::string& file) {
    if (file.empty()) return Json::object();
    std::ifstream in(fsPath(file), std::ios::binary);
    if (!in) return Json::object();
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto j = parseOrderedJSONText(bytes.str());
    return j && j->is_object() ? *j : Json::object();
}

// The cache's entry for this very build of the tool; null when another build made it.
const Json* entryFor(const Json& cache, const std::string& tool, const ToolStamp& st) {
    auto it = cache.find(tool);
    if (it == cache.end() || !it->is_object()) return nullptr;
    if (it->value("size", uintmax_t{0}) != st.size || it->value("mtime", 0LL) != st.mtime) return nullptr;
    // Points into `cache`, so the caller must keep that object alive and unchanged while using it.
    return &*it;
}

// The version check and the detection thread may both write the file.
std::mutex toolCacheMu;

// Changes the tool's entry, begun afresh when another build made it. A failure to write only
// means the next start checks again.
template <typename Fn>
void updateEntry(const std::string& file, const std::string& tool, const ToolStamp& st, Fn&& change) {
    if (file.empty()) return;
    // Held from read to write, so that a version and listings saved at the same time do not
    // overwrite each other.
    std::lock_guard lk(toolCacheMu);
    Json j = readCache(file);
    // A new build's entry replaces the old one whole, dropping the old version and listings
    // together.
    if (!entryFor(j, tool, st)) j[tool] = Json{{"size", st.size}, {"mtime", st.mtime}};
    change(j[tool]);
    (void)platform::writeFileAtomic(file, j.dump());
}

std::optional<std::string> cachedVersion(const std::string& file, const std::string& tool, const ToolStamp& st) {
    Json j = readCache(file);
    const Json* e = entryFor(j, tool, st);
    if (!e) return std::nullopt;
    auto v = e->find("version");
    if (v == e->end() || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
    return v->get<std::string>();
}

void rememberVersion(const std::string& file, const std::string& tool, const ToolStamp& st, const std::string& version) {
    updateEntry(file, tool, st, [&](Json& e) { e["version"] = version; });
}

// What "ffmpeg -encoders", "-filters" and "-bsfs" list: fixed for one build of ffmpeg, so
// remembered with its version instead of three runs at every start.
struct ToolListings {
    std::set<std::string> encoders, filters, bsfs;
};

std::optional<std::set<std::string>> nameSet(const Json& e, const char* key) {
    auto it = e.find(key);
    if (it == e.end() || !it->is_array()) return std::nullopt;
    std::set<std::string> names;
    for (auto& n : *it) {
        if (!n.is_string()) return std::nullopt;
        names.insert(n.get<std::string>());
    }
    return names;
}

std::optional<ToolListings> cachedListings(const std::string& file, const std::string& tool) {
    if (file.empty()) return std::nullopt;
    auto st = stampOf(tool);
    if (!st) return std::nullopt;
    Json j = readCache(file);
    const Json* e = entryFor(j, tool, *st);
    if (!e) return std::nullopt;
    auto enc = nameSet(*e, "encoders"), fil = nameSet(*e, "filters"), bsf = nameSet(*e, "bsfs");
    // All three lists or none: an entry that holds just a version, as after findTools, counts as a
    // miss. An empty encoder list is a miss too, so ffmpeg is asked again.
    if (!enc || !fil || !bsf || enc->empty()) return std::nullopt;
    return ToolListings{std::move(*enc), std::move(*fil), std::move(*bsf)};
}

void rememberListings(const std::string& file, const std::string& tool, const ToolListings& l) {
    auto st = stampOf(tool);
    if (!st || l.encoders.empty()) return;
    updateEntry(file, tool, *st, [&](Json& e) {
        e["encoders"] = l.encoders;
        e["filters"] = l.filters;
        e["bsfs"] = l.bsfs;
    });
}

// The first line of -version; a deadline error when the check ran out of time.
Result<std::string> checkVersion(const Context& parent, const std::string& ffmpeg, std::chrono::milliseconds limit) {
    auto ctx = Context::withTimeout(parent, limit);
    CancelOnExit end(ctx);
    auto out = command(ctx, ffmpeg, {"-hide_banner", "-version"}).output();
    if (!out) return fail(out.error());
    std::string_view v = *out;
    return trim(v.substr(0, v.find('\n')));
}

}  // namespace

// Lists come from the cache or from three runs; then software encoders are accepted as listed and
// GPU ones must pass a short trial. It blocks until the trials are over and reaches setDetected
// even when listings failed.
void Tools::detectEncoders(const Context& ctx, const std::string& cacheFile) {
    std::optional<ToolListings> lists = cachedListings(cacheFile, FFmpeg);
    if (!lists) {
        ToolListings got;
        bool filtersOK = false, encodersOK = false, bsfsOK = false;
        // One limit for all listings; they run side by side since none needs another.
        auto lctx = Context::withTimeout(ctx, std::chrono::seconds(20));
        // Writes only got.filters and filtersOK, which this thread leaves alone until the join, so
        // no lock is needed.
        auto listFilters = [&] {
            auto out = command(lctx, FFmpeg, {"-hide_banner", "-filters"}).output();
            if ((filtersOK = out.has_value())) got.filters = parseFilterList(*out);
        };
        // Declared after what listFilters refers to, so on an early exit its destructor joins
        // before those are gone.
        std::jthread filtersTask;
        try {
            filtersTask = std::jthread(listFilters);
        } catch (const std::system_error&) {
            listFilters();  // no thread to spare: one after the other
        }
        auto enc = command(lctx, FFmpeg, {"-hide_banner", "-encoders"}).output();
        if ((encodersOK = enc.has_value())) got.encoders = parseEncoderList(*enc);
        auto bsfs = command(lctx, FFmpeg, {"-hide_banner", "-bsfs"}).output();
        if ((bsfsOK = bsfs.has_value())) got.bsfs = parseBitstreamFilterList(*bsfs);
        if (filtersTask.joinable()) filtersTask.join();
        // Only after the join: ending this context earlier would kill a listing still running.
        lctx.cancel();
        // Only a whole answer is kept: a listing that failed is asked again at the next start.
        if (filtersOK && encodersOK && bsfsOK && !ctx.done()) rememberListings(cacheFile, FFmpeg, got);
        lists = std::move(got);
        // After a failed listing the earlier state stays, so hasBitstreamFilter does not report
        // every filter as absent.
        if (bsfsOK) setBitstreamFilters(lists->bsfs);
    } else {
        setBitstreamFilters(lists->bsfs);
    }
    std::set<std::string> listed = std::move(lists->encoders), filterSet = std::move(lists->filters);
    if (!hasBitstreamFilter("noise") || !hasBitstreamFilter("setts"))
        logLine("this ffmpeg lacks the noise or setts bitstream filter: lossless cuts keep an open GOP's leading pictures");

    const bool hardware = HardwareMayExist ? HardwareMayExist() : platform::videoHardwareMayExist();
    std::set<std::string> found;
    std::mutex foundMu;
    // Declared after found and foundMu, which the trials use, so the threads are joined before
    // those are destroyed.
    std::vector<std::jthread> trials;
    for (auto& c : codecTable()) {
        if (!listed.count(c.Name)) continue;
        if (!c.HW) {
            std::lock_guard lk(foundMu);  // trials started earlier in the table may be adding too
            found.insert(c.Name);
            continue;
        }
        if (!hardware) continue;
        // A listed GPU encoder may still lack a fitting GPU or driver, so five black frames are
        // encoded to see. The name is copied because the trial can outlast this turn of the loop.
        auto trial = [&, name = c.Name] {
            auto tctx = Context::withTimeout(ctx, std::chrono::seconds(15));
            auto cmd = command(tctx, FFmpeg,
                               {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                "color=c=black:s=640x360:r=25", "-frames:v", "5", "-pix_fmt", hwPixFmt(name), "-c:v",
                                name, "-f", "null", "-"});
            cmd.pipeStdout = false;
            bool ok = false;
            if (cmd.start()) {
                // A trial past its 15 seconds is killed and gives an error here, so that encoder
                // is not offered.
                auto code = cmd.wait();
                ok = code && *code == 0;
            }
            tctx.cancel();
            if (ok) {
                std::lock_guard lk(foundMu);
                found.insert(name);
            }
        };
        try {
            trials.emplace_back(trial);
        } catch (const std::system_error&) {
            trial();
        }
    }
    trials.clear();  // joins them
    // found can be moved without its lock since every trial has ended by now.
    setDetected(std::move(found), std::move(filterSet));
}

// The thread shares ownership of the Tools. The returned jthread waits for it when destroyed, and
// its stop request is not looked at, so end `ctx` to cut the detection short.
std::jthread startDetectEncoders(std::shared_ptr<Tools> tools, Context ctx, std::string cacheFile) {
    try {
        return std::jthread([tools = std::move(tools), ctx = std::move(ctx), cacheFile = std::move(cacheFile)] {
            tools->detectEncoders(ctx, cacheFile);
        });
    } catch (const std::system_error& e) {
        logLine("could not start the encoder check: {}", e.what());
        return {};
    }
}

// Looks beside the program first, then in its ffmpeg, bin and ffmpeg/bin folders, and last through
// the platform's path search. Empty when nothing is found.
std::string findToolFrom(const std::string& name, const std::optional<std::string>& exePath) {
    std::string file = name + platform::exeSuffix();
    if (exePath) {
        std::error_code ec;
        fs::path exe = fsPath(*exePath);
        fs::path resolved = fs::canonical(exe, ec);
        if (ec) resolved = exe;
        fs::path dir = resolved.parent_path();
        for (const fs::path& cand : {dir / file, dir / "ffmpeg" / file, dir / "bin" / file, dir / "ffmpeg" / "bin" / file}) {
            // Without an exe suffix, dir/"ffmpeg" can be the folder of that name, hence the
            // directory test.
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


std::string defaultToolCheckCache() {
    std::string dir = platform::userCacheDir();
    // An empty name turns caching off: readCache gives an empty object and updateEntry returns at
    // once.
    if (dir.empty()) return "";
    return pathText(fsPath(dir) / "trimora" / "tools.json");
}

// Never returns null. An empty FFmpeg means it was not found or failed its check for a reason
// other than time; FFprobe is only located, not run.
std::shared_ptr<Tools> findTools(const std::string& ffmpegPath, const std::string& ffprobePath,
                                 const ToolCheck& check) {
    auto t = std::make_shared<Tools>();
    t->FFmpeg = ffmpegPath.empty() ? findTool("ffmpeg") : ffmpegPath;
    t->FFprobe = ffprobePath.empty() ? findTool("ffprobe") : ffprobePath;
    if (t->FFmpeg.empty()) return t;

    auto stamp = stampOf(t->FFmpeg);
    if (stamp) {
        if (auto v = cachedVersion(check.cacheFile, t->FFmpeg, *stamp)) {
            t->setVersion(*v);
            return t;
        }
    }
    auto v = checkVersion(Context::background(), t->FFmpeg, check.limit);
    if (v) {
        t->setVersion(*v);
        if (stamp) rememberVersion(check.cacheFile, t->FFmpeg, *stamp, *v);
    } else if (v.error().deadline()) {
        t->setVersion("", true);  // a slow start is no missing tool
    } else {
        t->FFmpeg.clear();
    }
    return t;
}

std::jthread startVersionRetry(std::shared_ptr<Tools> tools, Context ctx, ToolCheck check) {
    if (!tools->versionPending()) return {};
    auto retry = [tools, ctx, check] {
        auto limit = std::max(check.limit, std::chrono::milliseconds(1000));
        while (!ctx.done()) {
            // Grows before each try: a limit of 200 ms is raised to 1000, then the tries get 3, 9
            // and 27 seconds.
            limit *= 3;
            auto v = checkVersion(ctx, tools->FFmpeg, limit);
            if (v) {
                tools->setVersion(*v);
                if (auto stamp = stampOf(tools->FFmpeg)) rememberVersion(check.cacheFile, tools->FFmpeg, *stamp, *v);
                return;
            }
            // Looked at before the error, so a shutdown is not logged as a failed check and the
            // version stays pending.
            if (ctx.done()) return;
            if (!v.error().deadline()) {
                // Unlike findTools this leaves FFmpeg set, since the object is already shared and
                // the path has no lock.
                tools->setVersion("");
                logLine("ffmpeg -version failed: {}", v.error().message());
                return;
            }
        }
    };
    try {
        return std::jthread(retry);
    } catch (const std::system_error& e) {
        logLine("could not start the ffmpeg check: {}", e.what());
        return {};
    }
}

// Progress goes to standard output, where runFFmpeg parses it, and only errors reach standard
// error, where they become the failure text. An existing output is overwritten unasked (-y), as
// with -nostdin nobody could answer.
const std::vector<std::string>& ffmpegBaseArgs() {
    static const std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y",       "-loglevel",
                                                  "error",        "-progress", "pipe:1", "-nostats"};
    return args;
}
