/*
 * Runs one ffmpeg job and turns its key=value report on standard output into progress calls.
 * runFFmpeg cuts the output into lines, and ProgressParser keeps the latest speed and time until a
 * block ends. Standard error goes to a bounded tail that becomes the error text if the run fails.
 */
#include <memory>

#include "ffmpeg/command.hpp"
#include "ffmpeg/tail_buffer.hpp"
#include "ffmpeg/tools.hpp"
#include "util/strings.hpp"

bool ProgressParser::feed(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = line.substr(0, eq);
    std::string_view value = trimView(line.substr(eq + 1));
    if (key == "speed") {
        if (value != "N/A") speed_ = std::string(value);
    } else if (key == "out_time_us") {
        long long us = 0;
        // Microseconds to seconds: 2500000 gives 2.5. Unreadable or negative times leave the last
        // good one.
        if (parseInt64(value, us) && us >= 0) outTime_ = static_cast<double>(us) / 1e6;
    } else if (key == "progress") {
        // ffmpeg closes each block of keys with this one, so speed and time are complete here.
        return true;
    }
    return false;
}

namespace {
constexpr size_t maxLine = 64 * 1024;
}

Status Tools::runFFmpeg(const Context& ctx, const std::vector<std::string>& args, const ProgressFn& progress) const {
    auto cmd = command(ctx, FFmpeg, args);
    auto tail = std::make_shared<tailBuffer>(16384);
    cmd.stderrSink = [tail](std::string_view d) { tail->write(d); };
    if (auto s = cmd.start(); !s) {
        if (ctx.done()) return fail(ctx.err());
        return fail(Error::withCause("could not start ffmpeg: " + s.error().message(), s.error()));
    }

    ProgressParser parser;
    // A line may span reads: "out_time_us=25" and then "00000" are joined here before parsing.
    std::string pending;
    bool overlong = false;  // inside a line past the limit: skipped up to its end
    auto lineDone = [&](std::string_view line) {
        if (parser.feed(line) && progress) progress(parser.speed(), parser.outTime());
    };
    char buf[16384];
    for (;;) {
        auto n = cmd.readStdout(buf, sizeof buf);
        // A failed read also ends the loop; wait() below still reaps the child and gives the
        // verdict.
        if (!n || *n == 0) break;
        std::string_view chunk(buf, *n);
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!overlong) {
                if (pending.size() + piece.size() > maxLine) {
                    overlong = true;
                    pending.clear();
                } else {
                    pending.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            if (!overlong) lineDone(pending);
            pending.clear();
            overlong = false;
            chunk.remove_prefix(nl + 1);
        }
    }
    if (!pending.empty() && !overlong) lineDone(pending);

    auto code = cmd.wait();
    // Checked first, so a run whose context has ended fails even with exit code 0.
    if (ctx.done()) return fail(ctx.err());
    if (!code) return fail(code.error());
    if (*code == 0) return {};
    std::string msg = lastLines(trim(tail->string()), 12);
    return fail(Error(msg.empty() ? exitText(*code) : msg));
}
