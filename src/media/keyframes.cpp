/*
 * Scans a source with one ffprobe pass and shares what comes of it: keyframe times, a frame index
 * and the packet list. The first request for an ID puts an entry in the map and starts a thread;
 * later ones find that entry, even a failed one. The thread parses ffprobe's text, stores the
 * results and then fires the entry's done event, on which the blocking getters wait. The store's
 * mu guards the map and the entries' contents, tasksMu_ the threads; where both are held, tasksMu_
 * is taken first.
 */
#include <cmath>
#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ffmpeg/command.hpp"
#include "media/handlers.hpp"
#include "media/probe.hpp"
#include "media/store.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"

// Keeps a time when it is over 0.0001 s past the last one kept, so the input must be ascending.
// From 1, 1.00006 and 1.00012 the middle one goes; the third stays, being measured from 1.
std::vector<double> dedupe(const std::vector<double>& sorted) {
    std::vector<double> out;
    out.reserve(sorted.size());
    for (double t : sorted)
        if (out.empty() || t - out.back() > 0.0001) out.push_back(t);
    return out;
}

PacketScan parsePacketScan(std::string_view out, double startTime) {
    PacketScan scan;
    std::vector<std::pair<long long, bool>> keys;  // (pts, key) of every packet with a time
    std::vector<FramePacket> shown;
    struct Read {
        long long pts, duration;
        std::optional<long long> dts;
        bool key;
    };
    std::vector<Read> read;  // every packet with a time, in decode order
    double tick = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string_view::npos) nl = out.size();
        std::string_view line = trimView(out.substr(pos, nl - pos));
        pos = nl + 1;
        auto fields = split(std::string(line), ",");
        // The stream's line: its time base, then empty fields where it carries side data (a rotation).
        if (fields.size() < 3 && fields[0].find('/') != std::string::npos) {
            tick = parseRatio(fields[0], '/');
            continue;
        }
        if (fields.size() < 4) continue;
        long long pts = 0, dts = 0, duration = 0;
        // ffprobe prints N/A for a missing value: without a pts the packet is dropped, while a
        // missing dts stays unset and a missing duration becomes 0.
        if (!parseInt64(trimView(fields[0]), pts)) continue;
        const bool hasDts = parseInt64(trimView(fields[1]), dts);
        if (!parseInt64(trimView(fields[2]), duration)) duration = 0;
        std::string_view flags = trimView(fields[3]);
        const bool key = !flags.empty() && flags.front() == 'K';
        keys.emplace_back(pts, key);
        read.push_back({pts, duration, hasDts ? std::optional<long long>(dts) : std::nullopt, key});
        // Packets the container marks as discarded (before an edit list's start) are never shown.
        if (flags.find('D') == std::string_view::npos) shown.push_back({pts, duration});
    }
    // The time base may come after the packets, so ticks are converted from here on; without one
    // the scan stays empty.
    if (!(tick > 0)) return scan;
    // With a tick of 1/1000 and a start of 0.5, pts 2500 gives 2.0. Keyframes before the start
    // become 0 and merge into one in dedupe.
    for (auto& [pts, key] : keys)
        // Whole microseconds: a tick times a count is not exact in binary (2e-16 for the first frame).
        if (key) scan.keyframes.push_back(std::max(0.0, std::round((static_cast<double>(pts) * tick - startTime) * 1e6) / 1e6));
    std::sort(scan.keyframes.begin(), scan.keyframes.end());
    scan.keyframes = dedupe(scan.keyframes);
    scan.frames = buildFrameIndex(std::move(shown), tick, startTime);
    auto packets = std::make_shared<VideoPackets>(tick, startTime);
    bool whole = true;
    // One refused packet stops the adding and leaves scan.packets unset: the list is whole or
    // absent.
    for (auto& r : read) whole = whole && packets->add(r.pts, r.dts, r.duration, r.key);
    if (whole && packets->size() > 0) scan.packets = std::move(packets);
    return scan;
}

std::shared_ptr<kfEntry> MediaStore::keyframeEntry(const Media& m) {
    std::shared_ptr<kfEntry> e;
    {
        std::lock_guard lk(mu);
        auto it = kf.find(m.ID);
        if (it != kf.end()) return it->second;
        e = std::make_shared<kfEntry>();
        kf.emplace(m.ID, e);
    }
    // Declared before the lock so that it is destroyed after it: a scan's thread takes tasksMu_ as
    // its last step, and joining it with the lock held could wait for ever.
    std::vector<std::jthread> ended;
    std::lock_guard tl(tasksMu_);
    // Scans that have returned are joined here (outside the lock, as `ended` goes).
    std::erase_if(scansEnded_, [&](const std::string& id) {
        auto it = scans_.find(id);
        if (it == scans_.end()) return false;
        ended.push_back(std::move(it->second));
        scans_.erase(it);
        return true;
    });
    // The entry is already in the map, so others may be waiting on it; it must be finished even
    // though no scan starts.
    if (life_.done()) {
        std::lock_guard lk(mu);
        e->status = "error";
        e->err = life_.err().message();
        e->done.fire();
        return e;
    }
    try {
        // tasksMu_ is held here, so a quick scan can't list its ID as ended before its thread is
        // in scans_.
        scans_.emplace(m.ID, std::jthread([this, e, id = m.ID, path = m.Path, index = m.Video ? m.Video->Index : 0,
                                           start = m.StartTime] {
                           scanKeyframes(e, path, index, start);
                           std::lock_guard l(tasksMu_);
                           scansEnded_.push_back(id);
                       }));
    } catch (const std::system_error& err) {
        std::lock_guard lk(mu);
        e->status = "error";
        e->err = fmt::format("could not start the keyframe scan: {}", err.what());
        e->done.fire();
    }
    return e;
}

void MediaStore::scanKeyframes(std::shared_ptr<kfEntry> e, std::string path, int index, double startTime) {
    Result<PacketScan> result = PacketScan{};
    // A file replaced by a FIFO would hold a scan slot (and ffprobe) for the whole time limit:
    // ffprobe reads the file checked here, held open. A missing file is ffprobe's to report,
    // as any other unreadable input.
    auto held = platform::openRegularFile(path);
    if (!held && !held.error().notFound()) {
        result = fail(held.error());
    } else if (!kfSem.acquire(life_)) {
        result = fail(life_.err());
    } else {
        Semaphore::Slot slot(kfSem);
        // The half hour starts once a slot is held, so time spent queueing doesn't count.
        auto ctx = Context::withTimeout(life_, std::chrono::minutes(30));
        auto out = command(ctx, tools->FFprobe,
                           {"-v", "error", "-select_streams", std::to_string(index), "-show_entries",
                            "packet=pts,dts,duration,flags:stream=time_base", "-of", "csv=p=0",
                            held ? (*held)->childPath() : path})
                       .output();
        ctx.cancel();
        if (out) result = parsePacketScan(*out, startTime);
        else result = fail(out.error());
        // The slot goes back only after the result is published (below, under mu).
        std::lock_guard lk(mu);
        if (result) {
            e->status = "done";
            e->times = std::make_shared<const std::vector<double>>(std::move(result->keyframes));
            if (result->frames) e->frames = std::make_shared<const FrameIndex>(std::move(*result->frames));
            e->packets = std::move(result->packets);
        } else {
            e->status = "error";
            e->err = result.error().message();
        }
        e->done.fire();
        return;
    }
    // Reached when the file was refused or the store ended before a slot came; waiters need done
    // fired here too.
    std::lock_guard lk(mu);
    e->status = "error";
    e->err = result.error().message();
    e->done.fire();
}

template <class T>
Result<T> MediaStore::scannedField(const Context& ctx, const Media& m, T kfEntry::*field) {
    auto e = keyframeEntry(m);
    // The end of ctx ends this wait, not the scan, which runs under the store's own life_.
    if (!e->done.wait(ctx)) return fail(ctx.err());
    std::lock_guard lk(mu);
    if (e->status == "done") return (*e).*field;
    return fail(Error(e->err));
}

Result<KeyframeTimes> MediaStore::keyframes(const Context& ctx, const Media& m) {
    if (!m.Video) return std::make_shared<const std::vector<double>>();
    return scannedField(ctx, m, &kfEntry::times);
}

Result<ScannedVideo> MediaStore::videoPackets(const Context& ctx, const Media& m) {
    if (!m.Video) return ScannedVideo{};
    return scannedField(ctx, m, &kfEntry::packets);
}

// An empty value is still a success: the source has no video stream, or its packets gave no index.
Result<FrameTimes> MediaStore::frames(const Context& ctx, const Media& m) {
    if (!m.Video) return FrameTimes{};
    return scannedField(ctx, m, &kfEntry::frames);
}
