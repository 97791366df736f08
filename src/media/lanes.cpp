/*
 * Helpers for work that decodes a source once in a job and keeps the product on disk. One joins
 * the running job or starts it, one queues for a decode slot, one feeds ffmpeg's output to a
 * callback, and the rest split lines, read cache files and check a height.
 */
#include "media/lanes.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "ffmpeg/command.hpp"
#include "ffmpeg/tail_buffer.hpp"
#include "http/json_reply.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

bool joinOrStartLane(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, const Media& m,
                     JobKind kind, const std::string& title, const std::function<bool()>& ready,
                     JobFunc fn) {
    // Look-up and start are one step, so one source never has two decodes of a kind.
    std::lock_guard g(store.laneMu);
    // Jobs are looked up before `ready` is asked: the other way round, a job finishing between the
    // two would be missed by both and its decode run again.
    auto id = jobs.find(kind, m.ID);
    if (!id) {
        if (ready()) return false;
        id = jobs.start(kind, title, m.ID, std::move(fn));
    }
    w.writeHeader(202);
    writeJSON(w, Json{{"jobId", *id}});
    return true;
}

Status streamFFmpeg(const Context& ctx, const Tools& tools, const std::vector<std::string>& args,
                    const std::function<void(std::string_view)>& sink, StreamChild how) {
    auto cmd = command(ctx, tools.FFmpeg, args);
    cmd.lowPriority = how.lowPriority;
    auto tail = std::make_shared<tailBuffer>(16384);
    cmd.stderrSink = [tail, errSink = std::move(how.errSink)](std::string_view d) {
        tail->write(d);
        if (errSink) errSink(d);
    };
    if (auto s = cmd.start(); !s) {
        if (ctx.done()) return fail(ctx.err());
        return fail(Error::withCause("could not start ffmpeg: " + s.error().message(), s.error()));
    }
    // Large takes: a decode's samples pile up faster than 64 KiB per wake-up.
    std::vector<char> buf(1 << 20);
    // End of output and a read error both end the loop; the exit code below tells success from
    // failure. The buffer is reused, so `sink` must copy what it keeps.
    for (;;) {
        auto n = cmd.readStdout(buf.data(), buf.size());
        if (!n || *n == 0) break;
        sink(std::string_view(buf.data(), *n));
    }
    auto code = cmd.wait();
    // Checked before the exit code, since a cancelled ffmpeg would otherwise look like a failed
    // one.
    if (ctx.done()) return fail(ctx.err());
    if (!code) return fail(code.error());
    if (*code == 0) return ok();
    std::string msg = lastLines(trim(tail->string()), 12);
    return fail(Error(msg.empty() ? exitText(*code) : msg));
}

// With "ab" pending, the chunk "c\nde\nf" yields "abc" and "de" and leaves "f". The views point
// into `pending`, so `line` must not change it or keep them.
void eachLine(std::string& pending, std::string_view chunk, const std::function<void(std::string_view)>& line) {
    pending.append(chunk);
    size_t from = 0, nl;
    while ((nl = pending.find('\n', from)) != std::string::npos) {
        line(std::string_view(pending).substr(from, nl - from));
        from = nl + 1;
    }
    pending.erase(0, from);
}

// After true the caller owns the slot and must give it back.
bool acquireLaneSlot(MediaStore& store, const Context& ctx, JobCtl& ctl) {
    ctl.step("Waiting for other decodes to finish");
    return store.laneSem.acquire(ctx);
}

std::optional<std::string> readCacheFile(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    // An empty file gives an empty string, not nullopt.
    if (in.bad()) return std::nullopt;
    return std::move(s).str();
}

bool cacheFileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(fsPath(path), ec);
}

// With a fallback of 90, "271" gives 270, and "1", "2000" or text gives 90. An odd fallback is
// lowered too.
int laneHeight(std::string_view h, int fallback) {
    long long height = 0;
    if (!parseInt64(h, height) || height < 2 || height > 1080) height = fallback;
    return static_cast<int>(height - height % 2);
}
