// GET /api/media/{id}/live?from=: a source played through a remux, as fragmented MP4 made while
// the page reads it. ffmpeg's output is passed on as it comes; when the page stops reading,
// the pipe fills and ffmpeg waits; when it hangs up (a seek elsewhere, another source, the
// page gone) or the program quits, ffmpeg is killed.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "ffmpeg/command.hpp"
#include "ffmpeg/tail_buffer.hpp"
#include "media/handlers.hpp"
#include "media/live_remux.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {

// What ffmpeg may run ahead of the client before it is made to wait.
constexpr size_t kLiveQueueBytes = 4 << 20;

class LiveFeed final : public http::Feed {
public:
    explicit LiveFeed(Context ctx) : ctx_(std::move(ctx)) {}

    // From the reader: waits while the client is far behind; false once the stream is over.
    bool push(std::string bytes) {
        std::function<void()> wake;
        {
            std::unique_lock lk(mu_);
            room_.wait(lk, [&] { return queued_ < kLiveQueueBytes || over_; });
            if (over_) return false;
            queued_ += bytes.size();
            pieces_.push_back(std::make_shared<const std::string>(std::move(bytes)));
            wake = wake_;
        }
        arrived_.notify_all();
        if (wake) wake();
        return true;
    }
    void finish(std::string error) {
        std::function<void()> wake;
        {
            std::lock_guard lk(mu_);
            finished_ = true;
            error_ = std::move(error);
            wake = wake_;
        }
        arrived_.notify_all();
        if (wake) wake();
    }
    // Waits for the first bytes; the run's error when it ended without any.
    std::optional<std::string> firstBytes(const Context& client) {
        std::unique_lock lk(mu_);
        auto reg = client.onDone([this] { arrived_.notify_all(); });
        arrived_.wait(lk, [&] { return !pieces_.empty() || finished_ || client.done(); });
        if (!pieces_.empty()) return std::nullopt;
        return finished_ ? error_ : client.err().message();
    }

    Piece take() override {
        std::lock_guard lk(mu_);
        if (pieces_.empty()) return {finished_ ? Piece::End : Piece::Empty, nullptr};
        auto p = std::move(pieces_.front());
        pieces_.pop_front();
        queued_ -= p->size();
        room_.notify_all();
        return {Piece::Data, std::move(p)};
    }
    void setWake(std::function<void()> wake) override {
        std::lock_guard lk(mu_);
        wake_ = std::move(wake);
    }
    void ended() override {
        ctx_.cancel();  // kills ffmpeg
        std::lock_guard lk(mu_);
        over_ = true;
        wake_ = nullptr;
        room_.notify_all();
    }

private:
    Context ctx_;
    std::mutex mu_;
    std::condition_variable room_, arrived_;
    std::deque<std::shared_ptr<const std::string>> pieces_;
    size_t queued_ = 0;
    bool finished_ = false, over_ = false;
    std::string error_;
    std::function<void()> wake_;
};

void runLiveRemux(const Tools& tools, const Media& m, const std::vector<std::string>& args, LiveFeed& feed,
                  const Context& ctx) {
    auto cmd = command(ctx, tools.FFmpeg, args);
    auto tail = std::make_shared<tailBuffer>(8192);
    cmd.stderrSink = [tail](std::string_view d) { tail->write(d); };
    if (auto s = cmd.start(); !s) return feed.finish("could not start ffmpeg: " + s.error().message());
    bool open = true;
    for (std::string buf(256 * 1024, '\0'); open;) {
        auto n = cmd.readStdout(buf.data(), buf.size());
        if (!n || *n == 0) break;
        open = feed.push(buf.substr(0, *n));
    }
    auto code = cmd.wait();
    if (ctx.done() || (code && *code == 0)) return feed.finish("");
    std::string msg = lastLines(trim(tail->string()), 6);
    if (msg.empty()) msg = code ? exitText(*code) : code.error().message();
    logLine("playing {} through a remux failed: {}", m.Name, msg);
    feed.finish(msg);
}

}  // namespace

void handleLiveMedia(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    auto it = r.pathParams.find("id");
    auto m = store.get(it == r.pathParams.end() ? "" : it->second);
    auto plan = m ? livePlan(*m) : std::nullopt;
    if (!plan) return http::plainError(w, 404, "404 page not found");
    double from = 0;
    if (r.hasQuery("from") && (!parseDouble(r.queryValue("from"), from) || !(from >= 0)))
        return http::plainError(w, 400, "from must be a time in seconds");
    from = std::min(from, m->Duration);

    // A page plays one source at a time: a slot not freed soon is held by a run its client
    // has left, whose end is on its way.
    auto wait = Context::withTimeout(r.ctx, 3s);
    if (!store.liveSem.acquire(wait)) return http::plainError(w, 503, "too many previews playing at once");
    Context ctx = store.taskContext();
    auto feed = std::make_shared<LiveFeed>(ctx);
    auto tools = store.tools;
    auto args = liveRemuxArgs(*m, *plan, from);
    MediaStore* s = &store;
    bool started = store.startTask(ctx, [tools, m, args, feed, s](const Context& c) {
        Semaphore::Slot slot(s->liveSem);
        runLiveRemux(*tools, *m, args, *feed, c);
    });
    if (!started) {
        store.liveSem.release();
        return http::plainError(w, 503, "the program is shutting down");
    }
    if (auto failed = feed->firstBytes(r.ctx)) {
        feed->ended();
        return http::plainError(w, 500, *failed);
    }
    auto& h = w.header();
    h.erase("Content-Type");
    h.emplace("Content-Type", "video/mp4");
    h.emplace("Cache-Control", "no-store");
    w.writeHeader(200);
    if (r.method == "HEAD") return feed->ended();
    w.stream(feed, std::chrono::hours(24), "");
}
