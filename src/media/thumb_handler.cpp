/*
 * Serves one video frame as a small JPEG for a given time and height. The request is first brought
 * into range, and the resulting values form the cache key, so different requests that end up at
 * the same frame time and size share a picture. A hit is answered at once; a miss checks the
 * source, queues for a slot, runs ffmpeg and stores the result.
 */
#include <fmt/format.h>

#include "ffmpeg/command.hpp"
#include "media/handlers.hpp"
#include "media/held_source.hpp"
#include "media/probe.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

ThumbParams thumbParams(std::string_view t, std::string_view h, double duration) {
    ThumbParams p;
    // Stays 0.05 s short of the end, where a frame can still be found: t = 12 in a 10 s source
    // gives 9.95. The outer bound wins for sources shorter than that margin.
    p.t = std::max(std::min(parseFloat(t), duration - 0.05), 0.0);
    long long height = 0;
    if (!parseInt64(h, height)) height = 0;
    if (height < 1 || height > 1080) height = 90;
    p.h = static_cast<int>(height - height % 2);
    return p;
}

std::string thumbKey(const std::string& id, const ThumbParams& p) { return fmt::format("{}|{:.3f}|{}", id, p.t, p.h); }

namespace {
void reply(http::ResponseWriter& w, const std::string& jpeg) {
    auto& h = w.header();
    // emplace does not replace an existing entry, so the old type has to go first.
    h.erase("Content-Type");
    h.emplace("Content-Type", "image/jpeg");
    h.emplace("Cache-Control", "private, max-age=3600");
    w.write(jpeg);
}
}  // namespace

void handleThumb(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    auto m = store.get(r.queryValue("id"));
    if (!m || !m->Video) return http::plainError(w, 404, "404 page not found");
    ThumbParams p = thumbParams(r.queryValue("t"), r.queryValue("h"), m->Duration);
    std::string key = thumbKey(m->ID, p);
    if (auto hit = store.thumbs.get(key)) return reply(w, *hit);
    // A FIFO or device in the source's place is refused before a slot is taken, and ffmpeg
    // reads the file that was checked.
    auto held = holdSource(*m);
    if (!held) {
        if (held.error().notFound()) return http::plainError(w, 500, "could not render frame");
        return http::plainError(w, 404, "404 page not found");
    }

    // A page that scrubs fast drops requests; those give up their place in the queue.
    if (!store.thumbSem.acquire(r.ctx)) return;
    Result<std::string> out;
    {
        // The slot is given back at the end of this block, so a slow client receiving the reply
        // does not hold up other renders.
        Semaphore::Slot slot(store.thumbSem);
        auto ctx = Context::withTimeout(r.ctx, std::chrono::seconds(30));
        out = command(ctx, store.tools->FFmpeg,
                      {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", ffTime(p.t), "-i", held->view.Path, "-map",
                       "0:" + std::to_string(m->Video->Index), "-frames:v", "1", "-vf", "scale=-2:" + std::to_string(p.h),
                       "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "5", "-"})
                  .output();
        ctx.cancel();
    }
    if (!out || out->empty()) return http::plainError(w, 500, "could not render frame");
    // Shared with the cache, so the bytes stay valid for the reply even if the entry is dropped
    // meanwhile.
    auto bytes = std::make_shared<const std::string>(std::move(*out));
    store.thumbs.put(key, bytes);
    reply(w, *bytes);
}
