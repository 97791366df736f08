#pragma once
// The located ffmpeg and ffprobe and what this ffmpeg can really do. The paths and the
// version are fixed by findTools before anyone else sees the object; the detected sets
// are filled once, in the background, and published in one step under `mu`.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ffmpeg/codecs.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

// Called once per progress block with ffmpeg's latest speed text ("1.5x", "" until known)
// and the latest output time in seconds (0 until known).
using ProgressFn = std::function<void(const std::string& speed, double outTime)>;

class Tools {
public:
    std::string FFmpeg;
    std::string FFprobe;
    // Whether a GPU encoder could run on this machine (empty: the platform says); without
    // one, listed hardware encoders are left out without a trial run each.
    std::function<bool()> HardwareMayExist;

    bool ok() const { return !FFmpeg.empty() && !FFprobe.empty(); }

    // ffmpeg's first -version line; "" while a check that took too long is retried.
    std::string version() const;
    bool versionPending() const;
    void setVersion(std::string v, bool pending = false);

    bool encodersReady() const;
    bool hasEncoder(const std::string& name) const;
    bool hasFilter(const std::string& name) const;
    // True until "ffmpeg -bsfs" was read (every build but a pared-down one has them all).
    bool hasBitstreamFilter(const std::string& name) const;
    // Usable rows of the Codec table, in table order.
    std::vector<Codec> codecList() const;

    // Lists encoders and filters and trial-encodes the listed hardware encoders (all at once,
    // none when HardwareMayExist says no), then publishes the result and sets ready, even when
    // everything failed. Blocks; `ctx` ending stops every child it runs (ready is still set).
    // The listings are read from and kept in `cacheFile` (ToolCheck's) when one is named.
    void detectEncoders(const Context& ctx = Context::background(), const std::string& cacheFile = "");

    // Runs ffmpeg with `args` (which begin with ffmpegBaseArgs), reporting progress blocks.
    // Cancellation or a time limit gives the context's error whatever ffmpeg did; a failure
    // gives the last 12 lines of its error output.
    Status runFFmpeg(const Context& ctx, const std::vector<std::string>& args, const ProgressFn& progress = {}) const;

    // For tests and tools that know their capabilities already.
    void setDetected(std::set<std::string> encoderSet, std::set<std::string> filterSet);
    void setBitstreamFilters(std::set<std::string> names);

private:
    mutable std::mutex mu;
    std::set<std::string> encoders;
    std::set<std::string> filters;
    std::optional<std::set<std::string>> bsfs;
    bool ready = false;
    std::string version_;
    bool versionPending_ = false;
};

// How findTools checks that ffmpeg runs.
struct ToolCheck {
    // Where checks are remembered, keyed by the tool's path, size and modification time;
    // "" remembers nothing.
    std::string cacheFile;
    // A check still running then keeps the found paths and is retried in the background
    // (startVersionRetry): only a tool that cannot start or fails counts as missing.
    std::chrono::milliseconds limit{std::chrono::seconds(10)};
};

// The cache file inside the user's cache folder ("" when the system names none).
std::string defaultToolCheckCache();

// Finds the tools (command-line paths are used as given) and checks that ffmpeg runs.
std::shared_ptr<Tools> findTools(const std::string& ffmpegPath, const std::string& ffprobePath,
                                 const ToolCheck& check = {});
// Repeats a check that ran out of time, with longer limits, until it finishes or `ctx` ends;
// an empty thread when no check is pending.
std::jthread startVersionRetry(std::shared_ptr<Tools> tools, Context ctx, ToolCheck check);
// Beside the program (links resolved), its "ffmpeg", "bin" and "ffmpeg/bin" folders, then PATH.
std::string findTool(const std::string& name);
// findTool with the program's own path given (nullopt: unknown, only PATH is searched).
std::string findToolFrom(const std::string& name, const std::optional<std::string>& exePath);

// Runs detectEncoders on a thread of its own that keeps `tools` alive (empty when no thread
// could be made: the codec list then stays empty). The owner joins it
// before the program exits: an exit in the middle of starting a child would leave that child
// behind (on Windows suspended, before it is in its kill-on-close job).
std::jthread startDetectEncoders(std::shared_ptr<Tools> tools, Context ctx, std::string cacheFile = "");

// The head of every long ffmpeg run: quiet, no stdin, overwrite, machine-readable progress.
const std::vector<std::string>& ffmpegBaseArgs();

// Pixel format for a hardware trial encode.
std::string hwPixFmt(std::string_view encoder);
// Names listed by "ffmpeg -encoders" / "ffmpeg -filters".
std::set<std::string> parseEncoderList(std::string_view out);
std::set<std::string> parseFilterList(std::string_view out);
// Names listed by "ffmpeg -bsfs": one a line after its heading.
std::set<std::string> parseBitstreamFilterList(std::string_view out);

// Reads "-progress pipe:1" output one line at a time.
class ProgressParser {
public:
    // True when the line ends a block (key "progress"): time to report speed() and outTime().
    bool feed(std::string_view line);
    const std::string& speed() const { return speed_; }
    double outTime() const { return outTime_; }

private:
    std::string speed_;
    double outTime_ = 0;
};
