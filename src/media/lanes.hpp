#pragma once
// What the waveform and the filmstrip share: a product of one decode pass over a source,
// kept in the cache folder, made by a job on the first request and read from disk after.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "http/http.hpp"
#include "jobs/jobs.hpp"
#include "media/store.hpp"

// Replies 202 {"jobId"} naming the running job of `kind` for the source (whatever variant it
// makes), or a new job running `fn`. False, with nothing written, when `ready` turns true
// before either: a job finished between the caller's look and this one.
bool joinOrStartLane(MediaStore& store, JobManager& jobs, http::ResponseWriter& w, const Media& m,
                     JobKind kind, const std::string& title, const std::function<bool()>& ready,
                     JobFunc fn);

struct StreamChild {
    // Standard error as it comes, when set (on the child watcher's thread, so it must only copy).
    std::function<void(std::string_view)> errSink;
    bool lowPriority = false;
};

// Runs ffmpeg with `args`, handing standard output to `sink` as it arrives. Cancellation
// gives the context's error; a failure the last lines of ffmpeg's error output.
Status streamFFmpeg(const Context& ctx, const Tools& tools, const std::vector<std::string>& args,
                    const std::function<void(std::string_view)>& sink, StreamChild how = {});

// Appends `chunk` to `pending` and hands each complete line (without its "\n") to `line`;
// what follows the last "\n" stays in `pending` for the next chunk.
void eachLine(std::string& pending, std::string_view chunk, const std::function<void(std::string_view)>& line);

// Waits for a lane slot, telling the job while it waits; false when `ctx` ended first.
bool acquireLaneSlot(MediaStore& store, const Context& ctx, JobCtl& ctl);

// A whole (small) cache file; nullopt when it cannot be read.
std::optional<std::string> readCacheFile(const std::string& path);
bool cacheFileExists(const std::string& path);
// "h" of a lane image: 1..1080, else `fallback`; lowered to even.
int laneHeight(std::string_view h, int fallback);
