#pragma once
// The registry of probed sources with their keyframe indexes and the thumbnail cache.
// `mu` guards the tables and every kfEntry's fields and is never held while a child runs.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "media/byte_cache.hpp"
#include "media/frame_index.hpp"
#include "media/media.hpp"
#include "util/context.hpp"
#include "util/semaphore.hpp"

// A signal that fires once and stays fired; waits can also end with a context.
class OneShot {
public:
    OneShot() : st_(std::make_shared<State>()) {}
    void fire();
    bool fired() const;
    // True once fired; false when `ctx` ended first.
    bool wait(const Context& ctx) const;

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool fired = false;
    };
    std::shared_ptr<State> st_;
};

using KeyframeTimes = std::shared_ptr<const std::vector<double>>;
using FrameTimes = std::shared_ptr<const FrameIndex>;

// One source's keyframe index: "pending" while its scan runs, then "done" or "error".
struct kfEntry {
    std::string status = "pending";
    KeyframeTimes times;  // set with "done"
    FrameTimes frames;    // with "done" when the packets had times
    std::string err;      // set with "error"
    OneShot done;         // fired when status leaves "pending"
};

inline constexpr size_t kThumbCacheBytes = 100663296;  // 96 MiB

class MediaStore {
public:
    explicit MediaStore(std::shared_ptr<Tools> tools);
    ~MediaStore() { close(); }
    MediaStore(const MediaStore&) = delete;
    MediaStore& operator=(const MediaStore&) = delete;

    const std::shared_ptr<Tools> tools;
    Semaphore kfSem{2};
    Semaphore thumbSem{3};
    // Waveform and filmstrip decodes run for minutes on long sources: a cap of their own keeps
    // them from holding every thumbnail slot while the page scrubs.
    Semaphore laneSem{2};
    Semaphore proxySem{2};  // preview copies encoding at once
    byteCache thumbs{kThumbCacheBytes};

    // The stored record, or nullptr. Records are never changed; keep and use them freely.
    std::shared_ptr<const Media> get(const std::string& id) const;
    // Stores (replacing an earlier probe of the same path) and returns the shared record.
    std::shared_ptr<const Media> put(Media m);
    // Every stored record.
    std::vector<std::shared_ptr<const Media>> all() const;

    // The source's entry, created with its scan started when there is none.
    // Only for a source with a main video stream.
    std::shared_ptr<kfEntry> keyframeEntry(const Media& m);
    // Waits for the source's index (an empty list without video); the context's error when
    // it ends first, the scan's error when the scan failed. The list is shared: never change it.
    Result<KeyframeTimes> keyframes(const Context& ctx, const Media& m);
    // The same wait for the source's frame times; null without video or frame times.
    Result<FrameTimes> frames(const Context& ctx, const Media& m);

    // Where the source's preview proxy lives (whether or not it exists yet).
    std::string proxyPath(const Media& m) const;
    // A file made from this version of the source: the proxy's key with `suffix`, in `folder`
    // of the same cache folder.
    std::string cachePath(const Media& m, std::string_view folder, std::string_view suffix) const;
    // The folder of the preview copies.
    std::string proxyDir() const;
    // Keeps the preview copies under their cap; those of loaded sources stay.
    void pruneProxies() const;

    // Runs `fn` on a thread of its own with a context that ends with `stop` or at close(),
    // which joins the thread. False when no thread could be made or the store is closed.
    bool startTask(const Context& stop, std::function<void(const Context&)> fn);
    // Starts a task's context: it ends when cancelled or when the store closes.
    Context taskContext() const { return Context::withCancel(life_); }
    Semaphore liveSem{4};  // live remuxes running at once

    // Stops running keyframe scans and tasks (their children are killed) and waits for their
    // threads; later scans fail at once. For the program's shutdown; safe to call again.
    void close();

    // Guards a proxy request's look-up and start as one step.
    std::mutex proxyMu;
    // The same for waveform and filmstrip requests.
    std::mutex laneMu;

    // Locks `mu` for a reader of kfEntry fields.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu); }

private:
    void scanKeyframes(std::shared_ptr<kfEntry> e, std::string path, int index, double startTime);

    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<const Media>> items;
    std::map<std::string, std::shared_ptr<kfEntry>> kf;

    Context life_ = Context::withCancel(Context::background());
    std::mutex tasksMu_;  // guards the two below
    std::map<std::string, std::jthread> scans_;  // by source id, until joined
    std::vector<std::string> scansEnded_;        // scans whose thread has returned
    std::map<long, std::jthread> tasks_;         // by start number, until joined
    std::vector<long> tasksEnded_;
    long taskCount_ = 0;
};

std::shared_ptr<MediaStore> newMediaStore(std::shared_ptr<Tools> tools);

// What one read of the video packets gives: the keyframes and every shown frame's time.
struct PacketScan {
    std::vector<double> keyframes;  // shifted by the start time, never below 0, sorted, without near-duplicates
    std::optional<FrameIndex> frames;
};
// ffprobe's "pts,duration,flags" packet lines (stream ticks) and the stream's "num/den" time
// base line -> the scan, times shifted by the start time.
PacketScan parsePacketScan(std::string_view out, double startTime);
// Keeps the first time and each later one more than 0.0001 s after the last kept.
std::vector<double> dedupe(const std::vector<double>& sorted);
