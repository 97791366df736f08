#include "media/data_end.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ffmpeg/command.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {

// How far before the declared end the cheap read starts, and how much shorter than declared
// the data may end before it counts (streams of one file end a little apart).
constexpr double kTailSeconds = 3;
constexpr double kShortBy = 0.5;

double readPacketEnd(const Tools& tools, const Context& ctx, const std::string& path, const std::string& from) {
    std::vector<std::string> args = {"-v", "error"};
    if (!from.empty()) args.insert(args.end(), {"-read_intervals", from + "%"});
    args.insert(args.end(), {"-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", path});
    // A damaged file makes ffprobe complain and still print what it read.
    auto r = command(ctx, tools.FFprobe, args).run();
    return r ? lastPacketEnd(r->out) : -1;
}

}  // namespace

double lastPacketEnd(std::string_view csv) {
    double best = -1;
    for (auto& line : split(csv, "\n")) {
        auto f = split(trim(line), ",");
        if (f.empty()) continue;
        double pts = 0, dur = 0;
        if (!parseDouble(trimView(f[0]), pts)) continue;
        if (f.size() < 2 || !parseDouble(trimView(f[1]), dur) || !(dur > 0)) dur = 0;
        best = std::max(best, pts + dur);
    }
    return best;
}

std::string dataEndText(double seconds) {
    long long cs = std::llround(std::max(0.0, seconds) * 100);
    return fmt::format("{}:{:02}.{:02}", cs / 6000, cs / 100 % 60, cs % 100);
}

void checkDataEnd(const Tools& tools, const Context& ctx, Media& m) {
    if (m.Duration <= 0) return;
    const double from = m.StartTime + std::max(0.0, m.Duration - kTailSeconds);
    double end = readPacketEnd(tools, ctx, m.Path, ffTime(from));
    if (ctx.done()) return;
    // Nothing readable near the end: the data ends earlier; reading it all tells where.
    if (end < 0) {
        auto limited = Context::withTimeout(ctx, std::chrono::seconds(30));
        end = readPacketEnd(tools, limited, m.Path, "");
        limited.cancel();
        if (end < 0 || ctx.done()) return;
    }
    const double dataEnd = end - m.StartTime;
    if (dataEnd >= m.Duration - kShortBy) return;
    // The file's clock starts late and its duration counted from 0: a length, not damage.
    if (m.StartTime > 0 && std::fabs(end - m.Duration) < kShortBy) {
        m.Duration = dataEnd;
        return;
    }
    m.DeclaredDuration = m.Duration;
    m.Duration = std::max(0.0, dataEnd);
    m.Warning = "this file looks damaged: its data ends at " + dataEndText(m.Duration);
}
