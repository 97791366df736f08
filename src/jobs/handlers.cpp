/*
 * Serves the page's view of the job system: a live event stream, and two requests that cancel or
 * remove a job by id. The stream handler writes the current jobs itself, then passes an EventFeed
 * to the response writer; its take() reads the hub queue without waiting. Quit and page contexts
 * end the stream by interrupting that queue's subscriber.
 */
#include "jobs/handlers.hpp"

#include "http/json_reply.hpp"

namespace {

struct CancelRequest {
    std::string ID;
};

void fromJSON(const nlohmann::json& j, CancelRequest& r) { getOptional(j, "id", r.ID); }

// One page's stream: the hub's messages for it, until quit or the page goes away.
class EventFeed final : public http::Feed {
public:
    EventFeed(Hub& hub, std::shared_ptr<Subscriber> sub, std::function<void()> disconnected)
        : hub_(hub), sub_(std::move(sub)), disconnected_(std::move(disconnected)) {}

    // The callbacks hold the subscriber, not the feed, so the registrations stored in the feed do
    // not keep the feed itself alive.
    void watch(const Context& quit, const Context& page) {
        // Either end interrupts the subscriber, which wakes the stream to take its End.
        onQuit_ = quit.onDone([s = sub_] { s->interrupt(); });
        onGone_ = page.onDone([s = sub_] { s->interrupt(); });
    }

    Piece take() override {
        auto n = sub_->poll();
        switch (n.kind) {
            case Subscriber::Next::Msg: return {Piece::Data, std::move(n.msg)};
            // The empty poll has marked the reader as waiting, so the next offer calls the wake
            // function.
            case Subscriber::Next::Timeout: return {Piece::Empty, nullptr};
            case Subscriber::Next::Interrupted: break;
        }
        return {Piece::End, nullptr};
    }

    void setWake(std::function<void()> wake) override { sub_->setWaker(std::move(wake)); }

    void ended() override {
        // The registrations go before the subscriber is let go.
        onQuit_.reset();
        onGone_.reset();
        sub_->setWaker(nullptr);
        if (disconnected_) disconnected_();
        hub_.unsubscribe(sub_);
    }

private:
    Hub& hub_;
    std::shared_ptr<Subscriber> sub_;
    std::function<void()> disconnected_;
    Context::Registration onQuit_, onGone_;
};

}  // namespace

void handleEvents(Hub& hub, JobManager& jobs, const StreamHooks& hooks, http::ResponseWriter& w, http::Request& r) {
    w.header().erase("Content-Type");
    w.header().emplace("Content-Type", "text/event-stream");
    w.header().erase("Cache-Control");
    w.header().emplace("Cache-Control", "no-cache");

    // Subscribed before the snapshot: a change made between the two is queued here and may show up
    // twice, but is not missed.
    auto sub = hub.subscribe();
    if (hooks.connected) hooks.connected();
    auto feed = std::make_shared<EventFeed>(hub, sub, hooks.disconnected);
    feed->watch(hooks.quit, r.ctx);

    bool open = true;
    for (const Job& j : jobs.snapshot())
        if (open) open = w.write(sseMessage("job", jobJSON(j)));
    // The feed has not been handed to the writer yet, so ended() is called here to unsubscribe and
    // to match connected().
    if (!open || !w.write(": hello\n\n")) return feed->ended();
    w.stream(feed, hooks.ping, ": ping\n\n");
}

void handleCancel(JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    CancelRequest req;
    // A failed read may have filled part of the request, so it starts over from defaults.
    if (!readJSON(r, req)) req = {};
    writeJSON(w, Json{{"ok", jobs.cancel(req.ID)}});
}

void handleJobRemove(JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    CancelRequest req;
    if (!readJSON(r, req)) req = {};
    writeJSON(w, Json{{"ok", jobs.remove(req.ID)}});
}
