#include "jobs/handlers.hpp"

#include "http/json_reply.hpp"

namespace {

struct CancelRequest {
    std::string ID;
};

void fromJSON(const nlohmann::json& j, CancelRequest& r) { getOptional(j, "id", r.ID); }

// Runs `fn` when the scope ends, in reverse order of declaration like any destructor.
template <class F>
struct AtExit {
    F fn;
    ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

void handleEvents(Hub& hub, JobManager& jobs, const StreamHooks& hooks, http::ResponseWriter& w, http::Request& r) {
    using Clock = Subscriber::Clock;
    w.header().erase("Content-Type");
    w.header().emplace("Content-Type", "text/event-stream");
    w.header().erase("Cache-Control");
    w.header().emplace("Cache-Control", "no-cache");

    auto sub = hub.Subscribe();
    AtExit unsubscribe{[&] { hub.Unsubscribe(sub); }};
    if (hooks.connected) hooks.connected();
    AtExit disconnect{[&] {
        if (hooks.disconnected) hooks.disconnected();
    }};

    // Either end wakes the wait below; the registrations are dropped before `sub` goes.
    auto onQuit = hooks.quit.onDone([sub] { sub->interrupt(); });
    auto onGone = r.ctx.onDone([sub] { sub->interrupt(); });

    for (const Job& j : jobs.Snapshot())
        if (!w.write(sseMessage("job", jobJSON(j)))) return;
    if (!w.write(": hello\n\n") || !w.flush()) return;

    auto nextPing = Clock::now() + hooks.ping;
    for (;;) {
        auto n = sub->next(nextPing);
        bool ok = true;
        switch (n.kind) {
            case Subscriber::Next::Interrupted:
                return;
            case Subscriber::Next::Timeout:
                ok = w.write(": ping\n\n");
                // A fixed beat like a ticker's: a late wake-up does not bunch pings together.
                nextPing += hooks.ping;
                if (nextPing < Clock::now()) nextPing = Clock::now() + hooks.ping;
                break;
            case Subscriber::Next::Msg:
                ok = w.write(*n.msg);
                break;
        }
        if (!ok || !w.flush()) return;
    }
}

void handleCancel(JobManager& jobs, http::ResponseWriter& w, http::Request& r) {
    CancelRequest req;
    if (!readJSON(r, req)) req = {};
    writeJSON(w, Json{{"ok", jobs.Cancel(req.ID)}});
}
