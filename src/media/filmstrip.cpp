/*
 * Draws keyframes as tiles of one JPEG sprite with a JSON index of their times, and serves both
 * over HTTP. A request answers from the cache when it can, and otherwise joins or starts a job.
 * The job plans the tiles, takes a lane slot and draws in a single decoding pass or with one seek
 * per tile, whichever the plan estimates to be quicker. The sprite grows under a temporary name
 * and is renamed before the index is written, so requests never see a half-drawn one.
 */
#include "media/filmstrip.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "ffmpeg/command.hpp"
#include "fs/leftovers.hpp"
#include "http/json_reply.hpp"
#include "jobs/jobs.hpp"
#include "media/handlers.hpp"
#include "media/held_source.hpp"
#include "media/lanes.hpp"
#include "media/store.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fs = std::filesystem;

std::vector<double> pickTiles(const std::vector<double>& keyframes, double duration) {
    // "About" 1 %: a keyframe a hair early still counts, or a GOP of exactly 1 % would show
    // every second one.
    const double step = std::max(duration, 0.0) / 100 * 0.999;
    std::vector<double> picks;
    // Gaps are measured from the last pick, not the last keyframe: over 100 s the step is 0.999 s,
    // so keyframes at 0, 0.5, 1.0 and 1.8 give 0 and 1.0.
    for (double t : keyframes)
        if (picks.empty() || t - picks.back() >= step) picks.push_back(t);
    return picks;
}

std::string tileSelect(const std::vector<double>& picks, const std::vector<double>& keyframes, double startTime) {
    // Each pick gets a narrow window of its own: frames the decoder also shows as key but the
    // index does not list (intra frames inside a GOP) stay out, so tiles and times agree.
    std::vector<std::string> terms;
    for (double p : picks) {
        // Needs `keyframes` in ascending order. The slack lets the search land on the pick itself
        // despite rounding, so the entries on either side are its true neighbours.
        auto it = std::lower_bound(keyframes.begin(), keyframes.end(), p - 1e-9);
        double half = 0.001;
        // Half the gap to a close neighbour caps the window: with keyframes 0.0008 s apart it
        // shrinks from 0.001 to 0.0004 on each side, leaving the neighbour out.
        if (it != keyframes.begin()) half = std::min(half, (p - *std::prev(it)) / 2);
        if (it != keyframes.end() && std::next(it) != keyframes.end()) half = std::min(half, (*std::next(it) - p) / 2);
        double at = p + startTime;
        // A time clamped to 0 stands for any frame up to the start.
        if (p <= 0) terms.push_back(fmt::format("lte(t,{:.6f})", at + half));
        else terms.push_back(fmt::format("between(t,{:.6f},{:.6f})", at - half, at + half));
    }
    // Each term is 1 or 0, so the sum is non-zero, and select passes the frame, when it lies in at
    // least one window.
    return join(terms, "+");
}

int tileWidth(const Stream& v, int h) {
    int dw = v.DisplayWidth > 0 ? v.DisplayWidth : v.Width;
    int dh = v.DisplayHeight > 0 ? v.DisplayHeight : v.Height;
    // Without usable dimensions 16:9 is assumed; the integer steps keep the width even, 48 giving
    // 84.
    if (dw <= 0 || dh <= 0) return std::max(2, h * 16 / 9 / 2 * 2);
    // Halving before the rounding and doubling after it makes the width even: 48 high at 1920x1080
    // is 85.33, half of that rounds to 43, so 86.
    return std::max(2, static_cast<int>(std::lround(static_cast<double>(h) * dw / dh / 2)) * 2);
}

// For 1920x1080 a keyframe counts about 0.0052 s, and 100 tiles cost 40 s of seeks: 1000 keyframes
// (5.2 s) favour the pass, 10000 (52 s) the seeks. Unknown dimensions, passed as 0 pixels, favour
// the pass.
bool seekIsQuicker(size_t keyframes, size_t tiles, long long pixels) {
    constexpr double secondsPerSeek = 0.4, secondsPerPixel = 2.5e-9;
    return static_cast<double>(keyframes) * static_cast<double>(pixels) * secondsPerPixel >
           static_cast<double>(tiles) * secondsPerSeek;
}

// `t` goes in without the start time that tileSelect adds, because ffmpeg counts an -ss placed
// before -i from the file's own start.
std::vector<std::string> seekTileArgs(const Media& m, double t, int width, int height, const std::string& out) {
    // Half a millisecond early, so rounding can never make the exact seek skip the keyframe.
    return {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", ffTime(std::max(0.0, t - 0.0005)), "-i",
            m.Path, "-map", "0:" + std::to_string(m.Video->Index), "-frames:v", "1", "-vf",
            fmt::format("scale={}:{},setsar=1", width, height), "-c:v", "mjpeg", "-q:v", "5", "-f", "image2",
            "-update", "1", out};
}

// The frame rate has no bearing on the picture; it just turns the numbered images into a stream.
// The tile filter fills the grid row by row and still emits it when the last row is incomplete.
std::vector<std::string> joinTilesArgs(const std::string& pattern, int columns, int rows, const std::string& out) {
    return {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-f", "image2", "-framerate", "1", "-i", pattern,
            "-vf", fmt::format("tile={}x{}", columns, rows), "-frames:v", "1", "-c:v", "mjpeg", "-q:v", "5", "-f",
            "image2", "-update", "1", out};
}

// Variable 0 holds the time from which the next frame may pass; multiplying st's result by 0 and
// adding 1 makes a passing frame yield 1. For 200 s the step is 1.998: a frame at 0 passes, one at
// 1.5 does not, and one at 2.0 passes and stores 3.998.
std::string thinningSelect(double duration) {
    return fmt::format("if(eq(n,0)+gte(t,ld(0)),st(0,t+{:.6f})*0+1,0)", std::max(duration, 0.0) / 100 * 0.999);
}

FilmstripPlan planFilmstrip(const Media& m, const std::vector<double>* keyframes, int h) {
    FilmstripPlan p;
    if (keyframes) {
        auto picks = pickTiles(*keyframes, m.Duration);
        long long pixels = m.Video ? static_cast<long long>(m.Video->Width) * m.Video->Height : 0;
        // An empty seekTimes is what later tells runFilmstripJob to use the single pass.
        if (seekIsQuicker(keyframes->size(), picks.size(), pixels)) p.seekTimes = picks;
        else p.select = tileSelect(picks, *keyframes, m.StartTime);
        p.tiles = static_cast<int>(picks.size());
    } else {
        p.select = thinningSelect(m.Duration);
        // The grid must be sized before the frames are known: the first one plus one per 0.999 %
        // step makes 101, and a cell is left over.
        p.tiles = 102;
    }
    p.height = h;
    p.width = m.Video ? tileWidth(*m.Video, h) : 2;
    p.columns = std::max(1, std::min(p.tiles, kFilmstripColumns));
    // Rounded up, so 23 tiles take 3 rows of 10; the lower bounds keep the tile filter from
    // getting a 0x0 grid.
    p.rows = std::max(1, (p.tiles + p.columns - 1) / p.columns);
    return p;
}

// Needs m.Video. The chosen frames are split two ways: one branch is tiled into the sprite, the
// other goes to framecrc on standard output, where passthrough keeps their own times and flushing
// sends each line at once, so progress can follow.
std::vector<std::string> filmstripArgs(const Media& m, const FilmstripPlan& plan, const std::string& spritePath) {
    std::string graph = fmt::format("[0:{}]select='{}',scale={}:{},setsar=1,split[a][b];[a]tile={}x{}[s]",
                                    m.Video->Index, plan.select, plan.width, plan.height, plan.columns, plan.rows);
    // Timestamps stay as in the file (-copyts), so the select windows and the reported times
    // are on the index's own scale rather than shifted by ffmpeg to the first frame.
    return {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-skip_frame", "nokey", "-copyts", "-i", m.Path,
            "-filter_complex", graph,
            "-map", "[s]", "-frames:v", "1", "-c:v", "mjpeg", "-q:v", "5", "-f", "image2", "-update", "1", spritePath,
            "-map", "[b]", "-fps_mode", "passthrough", "-enc_time_base", "-1", "-flush_packets", "1", "-f", "framecrc",
            "-"};
}

bool TileTimes::feed(std::string_view line) {
    line = trimView(line);
    // The time base has to arrive before the frames it scales; framecrc prints it in its header.
    if (startsWith(line, "#tb 0:")) {
        auto parts = split(trimView(line.substr(6)), "/");
        double n = 0, d = 0;
        if (parts.size() == 2 && parseDouble(parts[0], n) && parseDouble(parts[1], d) && d != 0) {
            tbNum_ = n;
            tbDen_ = d;
        }
        return false;
    }
    if (line.empty() || line.front() == '#') return false;
    auto f = split(line, ",");
    long long pts = 0;
    // The third field is the pts. With a time base of 1/90000 and a start of 1.4 s, a pts of
    // 216000 is 2.4 s in the file and 1.0 s on the timeline.
    if (f.size() < 3 || !parseInt64(trimView(f[2]), pts)) return false;
    double t = std::max(0.0, static_cast<double>(pts) * tbNum_ / tbDen_ - start_);
    times_.push_back(std::round(t * 1e6) / 1e6);
    return true;
}

// runFilmstripJob cuts the last four characters to build its temporary name, so this suffix must
// keep a four-character extension.
std::string filmstripSpritePath(const MediaStore& store, const Media& m, int h) {
    return store.cachePath(m, "filmstrips", fmt::format("-h{}.jpg", h));
}
std::string filmstripIndexPath(const MediaStore& store, const Media& m, int h) {
    return store.cachePath(m, "filmstrips", fmt::format("-h{}.json", h));
}

namespace {
Status drawInOnePass(MediaStore& store, const Media& m, const FilmstripPlan& plan, const std::string& part,
                     const Context& ctx, JobCtl& ctl, std::vector<double>& times) {
    TileTimes tiles(m.StartTime);
    std::string pending;
    auto st = streamFFmpeg(ctx, *store.tools, filmstripArgs(m, plan, part), [&](std::string_view b) {
        eachLine(pending, b, [&](std::string_view line) {
            // The newest tile's time stands for how far the decoding has come; without a duration
            // no share can be given.
            if (tiles.feed(line) && m.Duration > 0) ctl.progress("", tiles.times().back() / m.Duration);
        });
    });
    times = tiles.times();
    return st;
}

}  // namespace

Status drawTilesBySeeking(const Tools& tools, const Media& m, const FilmstripPlan& plan, const std::string& spritePath,
                          const Context& ctx, const std::function<void(double)>& progress) {
    fs::path dir = fsPath(spritePath);
    dir.replace_extension(".tiles");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failf("could not create {}: {}", pathText(dir), ec.message());
    // Declared once the folder exists, so each later return, failed or not, removes the tiles.
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } remove{dir};
    const size_t n = plan.seekTimes.size();
    for (size_t i = 0; i < n; i++) {
        // Numbered from 1 with four digits to match the pattern given to joinTilesArgs below.
        std::string tile = pathText(dir / fmt::format("tile_{:04d}.jpg", i + 1));
        auto args = seekTileArgs(m, plan.seekTimes[i], plan.width, plan.height, tile);
        auto out = command(ctx, tools.FFmpeg, args).output();
        // Looked at before the command's own result, so a cancelled job reports the cancellation
        // rather than the failure of the stopped process.
        if (ctx.done()) return fail(ctx.err());
        if (!out) return fail(out.error());
        // The extra part in the divisor is the joining: with 4 tiles the last seek reports 0.8.
        if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(n + 1));
    }
    auto join = joinTilesArgs(pathText(dir / "tile_%04d.jpg"), plan.columns, plan.rows, spritePath);
    auto out = command(ctx, tools.FFmpeg, join).output();
    if (ctx.done()) return fail(ctx.err());
    if (!out) return fail(out.error());
    return ok();
}

Status runFilmstripJob(MediaStore& store, const Media& m, int h, const Context& ctx, JobCtl& ctl) {
    auto held = holdSource(m);  // before a slot is taken: a FIFO in its place fails here
    if (!held) return fail(held.error());
    ctl.step("Finding keyframes");
    auto kfs = store.keyframes(ctx, m);
    // A cancelled or timed-out scan ends the job; after another failure the plan gets a null index
    // and thins instead.
    if (!kfs && kfs.error().contextEnded()) return fail(kfs.error());
    FilmstripPlan plan = planFilmstrip(m, kfs ? kfs->get() : nullptr, h);
    if (plan.tiles == 0) return failf("the video has no keyframes to show");

    if (!acquireLaneSlot(store, ctx, ctl)) return fail(ctx.err());
    Semaphore::Slot slot(store.laneSem);
    ctl.step("Drawing the filmstrip");
    const std::string sprite = filmstripSpritePath(store, m, h);
    // Lies in the sprite's own folder, so the rename below does not cross file systems.
    const std::string part = sprite.substr(0, sprite.size() - 4) + "." + leftovers::runTag() + ".part.jpg";
    leftovers::noteFolder(pathText(fsPath(sprite).parent_path()));
    std::error_code ec;
    fs::create_directories(fsPath(sprite).parent_path(), ec);
    if (ec) return failf("could not create {}: {}", pathText(fsPath(sprite).parent_path()), ec.message());

    std::vector<double> times;
    Status st;
    if (plan.seekTimes.empty()) {
        st = drawInOnePass(store, held->view, plan, part, ctx, ctl, times);
    } else {
        st = drawTilesBySeeking(*store.tools, held->view, plan, part, ctx, [&](double f) { ctl.progress("", f); });
        times = plan.seekTimes;
    }
    // ffmpeg can succeed without having passed a single frame, so the file and the times are both
    // checked.
    if (st && (!cacheFileExists(part) || times.empty())) st = failf("ffmpeg drew no filmstrip");
    if (st) {
        fs::rename(fsPath(part), fsPath(sprite), ec);
        if (ec) st = failf("could not move the filmstrip into place: {}", ec.message());
    }
    if (!st) {
        fs::remove(fsPath(part), ec);
        return st;
    }
    // More frames may pass than the grid has cells; a time without a tile must not reach the
    // index.
    times.resize(std::min(times.size(), static_cast<size_t>(plan.columns * plan.rows)));
    Json index = {{"times", times}, {"width", plan.width}, {"height", plan.height}, {"columns", plan.columns}};
    // Without its index the sprite would not count as ready, so it is removed again.
    if (auto w = platform::writeFileAtomic(filmstripIndexPath(store, m, h), index.dump()); !w) {
        fs::remove(fsPath(sprite), ec);
        return w;
    }
    return ok();
}

void handleFilmstrip(const std::shared_ptr<MediaStore>& sp, JobManager& jobs, http::ResponseWriter& w,
                     http::Request& r) {
    MediaStore& store = *sp;
    auto m = store.get(r.queryValue("id"));
    if (!m) return writeError(w, 404, "unknown source");
    if (!m->Video) return writeError(w, 404, "this source has no video");
    int h = std::min(laneHeight(r.queryValue("h"), 48), kFilmstripMaxHeight);
    bool wantIndex = r.queryValue("index") == "1";
    const std::string sprite = filmstripSpritePath(store, *m, h), index = filmstripIndexPath(store, *m, h);
    // The index is written last: with it present the sprite is complete.
    auto ready = [&] { return cacheFileExists(index) && cacheFileExists(sprite); };

    // Twice at most: a job may finish between the first look and the start of a new one.
    for (int look = 0; look < 2; look++) {
        if (ready()) {
            auto bytes = readCacheFile(wantIndex ? index : sprite);
            if (!bytes) return writeError(w, 500, "could not read the stored filmstrip");
            auto& hd = w.header();
            // emplace does not replace a value already there, hence the erase first.
            hd.erase("Content-Type");
            hd.emplace("Content-Type", wantIndex ? "application/json" : "image/jpeg");
            hd.emplace("Cache-Control", "no-cache");
            w.write(*bytes);
            return;
        }
        // True means the request has been dealt with; on false the loop looks at the cache again.
        // The job may outlive the request, so it holds its own copies of `sp` and `m`.
        if (joinOrStartLane(store, jobs, w, *m, kFilmstripKind, "Filmstrip of " + m->Name, ready,
                            [sp, m, h](const Context& ctx, JobCtl& ctl) {
                                return runFilmstripJob(*sp, *m, h, ctx, ctl);
                            }))
            return;
    }
}
