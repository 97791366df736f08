/*
 * Answers a snapshot request by finding which frame is on screen at the asked time, decoding that
 * one frame to PNG in memory and then writing it to disk. ffprobe lists the packet times near the
 * request, frameUnder picks the frame's own start from them, and ffmpeg seeks to just before it.
 * The request is checked before a child process is started, and the picture is complete before a
 * file is made, so a failed decode leaves nothing behind. One context bounds both children.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "ffmpeg/command.hpp"
#include "fs/paths.hpp"
#include "http/json_reply.hpp"
#include "media/probe.hpp"
#include "media/snapshot.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fs = std::filesystem;

namespace {

// A time sent rounded to the millisecond still names the frame that starts within it.
constexpr double kSlack = 0.0005;
constexpr int kMaxSnapshotCopies = 10000;

struct SnapshotRequest {
    std::string id;
    double t = 0;
    // Blank after trimming means the picture goes beside the source under a generated name.
    std::string path;
};
void fromJSON(const nlohmann::json& j, SnapshotRequest& r) {
    getOptional(j, "id", r.id);
    getOptional(j, "t", r.t);
    getOptional(j, "path", r.path);
}

// Looks at the entry itself, not at what a link points to, so a dangling link also counts as
// taken.
bool taken(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Presentation times of the video packets around `at` (absolute stream time); reading
// packets needs no decoding, so this costs little even for large frames.
std::vector<double> packetTimes(const Context& ctx, const Tools& tools, const Media& m, double at) {
    auto out = command(ctx, tools.FFprobe,
                       {"-v", "error", "-select_streams", std::to_string(m.Video->Index), "-show_entries",
                        "packet=pts_time", "-of", "csv=p=0", "-read_intervals",
                        fmt::format("{}%{}", ffTime(std::max(0.0, at - 1)), ffTime(at + 1)), m.Path})
                   .output();
    std::vector<double> pts;
    // A failed probe gives an empty list, which frameUnder answers with the asked time itself, so
    // the snapshot still goes ahead.
    if (!out) return pts;
    for (auto& line : split(*out, "\n")) {
        double v;
        if (parseDouble(trimView(line), v)) pts.push_back(v);
    }
    return pts;
}

}  // namespace

std::string snapshotName(std::string_view stem, double t, int copy) {
    // Rounds to whole milliseconds before splitting, so a carry reaches the larger units: 59.9996
    // becomes 60000 ms and reads 00-01-00.000. Hours are not wrapped at 24.
    long long ms = std::llround(std::max(0.0, t) * 1000);
    std::string name = fmt::format("{}_{:02}-{:02}-{:02}.{:03}", stem, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                                   ms % 1000);
    if (copy > 1) name += fmt::format(" ({})", copy);
    return name + ".png";
}

double frameUnder(const std::vector<double>& pts, double t) {
    if (pts.empty()) return t;
    // Starting from the earliest time covers a request before the first frame. The loop then moves
    // up to the latest start within the slack: for a frame at 0.0334, a request sent as 0.033
    // reaches 0.0335 and still picks it.
    double best = *std::min_element(pts.begin(), pts.end());
    for (double p : pts)
        if (p <= t + kSlack && p > best) best = p;
    return best;
}

void handleSnapshot(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    const Tools& tools = *store.tools;
    if (!tools.ok()) return writeError(w, 503, "ffmpeg/ffprobe not found");
    SnapshotRequest req;
    if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid request: " + st.error().message());
    if (auto st = acceptPath("path", req.path); !st) return writeError(w, 400, st.error().message());
    auto m = store.get(req.id);
    if (!m) return writeError(w, 404, "source video is not loaded");
    if (!m->Video) return writeError(w, 400, m->Name + " has no video");
    if (!std::isfinite(req.t) || req.t < 0) return writeError(w, 400, "invalid time");
    const double t = std::min(req.t, m->Duration);

    std::string output;
    if (!trim(req.path).empty()) {
        auto abs = absolutePath(trim(req.path));
        if (!abs) return writeError(w, 400, abs.error().message());
        output = *abs;
        if (toLower(pathText(fsPath(output).extension())) != ".png") output += ".png";
    }
    const fs::path folder = output.empty() ? fsPath(m->Path).parent_path() : fsPath(output).parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return writeError(w, 400, "the folder does not exist: " + pathText(folder));
    if (!output.empty() && fs::is_directory(fsPath(output), ec)) return writeError(w, 400, output + " is a folder");

    auto ctx = Context::withTimeout(r.ctx, std::chrono::seconds(120));
    // Packet times are absolute while ffmpeg's input seek counts from the source's start, so the
    // start is added for the look-up and taken off again. With a start of 1.4 and t = 2, packets
    // from 2.4 to 4.4 are read; a frame at 3.38 gives 1.98.
    const double shown = frameUnder(packetTimes(ctx, tools, *m, m->StartTime + t), m->StartTime + t) - m->StartTime;
    // A timeout during the probe also looks like an empty list, so it is caught here before the
    // fallback time is used.
    if (ctx.done()) return writeError(w, 500, ctx.err().message());

    // Input seeking decodes from the keyframe before and drops every frame earlier than the
    // seek point, so starting just before the frame's own time lands exactly on it.
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin",
                                  "-ss", ffTime(std::max(0.0, shown - kSlack)), "-i", m->Path,
                                  "-map", fmt::format("0:{}", m->Video->Index), "-frames:v", "1"};
    // Stretches the width to the shape seen on screen and keeps it even: 1440 wide with 4:3 pixels
    // becomes 1920.
    if (!m->Video->SquarePixels) args.insert(args.end(), {"-vf", "scale='trunc(iw*sar/2)*2':ih,setsar=1"});
    args.insert(args.end(), {"-f", "image2pipe", "-c:v", "png", "-"});
    auto png = command(ctx, tools.FFmpeg, args).output();
    ctx.cancel();
    if (!png) return writeError(w, 500, "could not decode the frame: " + png.error().message());
    // ffmpeg can exit without an error and still write no frame, for example when the seek lands
    // past the last one.
    if (png->empty()) return writeError(w, 500, "could not decode the frame at " + ffTime(t));

    if (!output.empty()) {
        if (auto st = platform::writeFileAtomic(output, *png); !st) return writeError(w, 500, st.error().message());
        return writeJSON(w, Json{{"path", output}});
    }
    // A name of our choosing never replaces anything, also a file or link that appears
    // between the look and the write.
    const std::string stem = pathText(fsPath(m->Path).stem());
    for (int copy = 1; copy <= kMaxSnapshotCopies; copy++) {
        std::string name = pathText(folder / fsPath(snapshotName(stem, t, copy)));
        if (taken(fsPath(name))) continue;
        auto written = platform::writeFileIfFree(name, *png);
        if (!written) return writeError(w, 500, written.error().message());
        // False without an error means the name was taken after the look above, so the next number
        // is tried.
        if (*written) return writeJSON(w, Json{{"path", name}});
    }
    writeError(w, 500, "every snapshot name for this frame is taken");
}
