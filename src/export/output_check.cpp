#include "export/output_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "export/mp4_edit.hpp"
#include "ffmpeg/command.hpp"
#include "util/strings.hpp"

double outputShortfallAllowed(double asked) { return std::max(1.0, asked * 0.05); }

Status checkOutputLength(const Context& ctx, const Tools& tools, const std::string& path, double asked) {
    if (!(asked > 0)) return ok();
    // The container's own duration: written by the muxer from the packets, read without
    // touching the data. An MP4 or MOV header is read here (starting ffprobe costs as much as
    // a short copy); other files cost one short ffprobe run whatever the length.
    double got = 0;
    if (auto header = movieHeaderDuration(path)) {
        got = *header;
    } else {
        auto out = command(ctx, tools.FFprobe, {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path})
                       .output();
        if (ctx.done()) return fail(ctx.err());
        if (!out || !parseDouble(trimView(*out), got))
            return fail(Error(fmt::format("the output could not be read back (asked for {:.2f} s)", asked)));
    }
    if (got + outputShortfallAllowed(asked) < asked)
        return fail(Error(fmt::format("the output is {:.2f} s long, but {:.2f} s were asked for", got, asked)));
    return ok();
}
