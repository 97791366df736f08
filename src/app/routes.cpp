/*
 * Fills the App's route table, through which an admitted request reaches its handler. The App's
 * own handlers are members wrapped by bind; the subsystems' are free functions, called through
 * lambdas that pass along the store, the job manager or the hub where needed. The lambdas read
 * those members through this when a request arrives, so they must be set before the first request,
 * not before routes runs. Router has no lock of its own, so registration has to finish before
 * other threads serve requests.
 */
#include "app/app.hpp"
#include "app/project.hpp"
#include "app/static_files.hpp"
#include "app/captions_handler.hpp"
#include "app/segments_handler.hpp"
#include "export/handler.hpp"
#include "fs/folder_list.hpp"
#include "jobs/handlers.hpp"
#include "media/handlers.hpp"
#include "media/snapshot.hpp"
#include "timeline/handler.hpp"

// Each line binds one API path to its handler; subsystem handlers are free functions.
void App::routes() {
    using W = http::ResponseWriter;
    using R = http::Request;
    // Turns a member function pointer into a handler that captures this, so the table must not be
    // used once the App is gone.
    auto bind = [this](void (App::*h)(W&, R&)) { return [this, h](W& w, R& r) { (this->*h)(w, r); }; };

    mux.add("GET", "/api/info", bind(&App::handleInfo));
    mux.add("GET", "/api/events", [this](W& w, R& r) {
        // The hooks let handleEvents report to the App without knowing it; both callbacks capture
        // this, so the App must outlive every open stream.
        StreamHooks hooks;
        hooks.quit = quit;
        hooks.connected = [this] { clientConnected(); };
        hooks.disconnected = [this] { clientDisconnected(); };
        handleEvents(*hub, *jobs, hooks, w, r);
    });
    mux.add("GET", "/api/session", bind(&App::handleSessionGet));
    mux.add("POST", "/api/session", bind(&App::handleSessionPut));
    mux.add("GET", "/api/fs/list", [](W& w, R& r) { handleFSList(w, r); });
    mux.add("POST", "/api/fs/exists", [](W& w, R& r) { handleFSExists(w, r); });
    mux.add("POST", "/api/fs/mkdir", [](W& w, R& r) { handleFSMakeFolder(w, r); });
    mux.add("POST", "/api/fs/resolve", [](W& w, R& r) { handleFSResolve(w, r); });
    mux.add("POST", "/api/dialog/open", bind(&App::handleDialogOpen));
    mux.add("POST", "/api/dialog/save", bind(&App::handleDialogSave));
    mux.add("POST", "/api/reveal", bind(&App::handleReveal));
    mux.add("POST", "/api/project/save", [](W& w, R& r) { handleProjectSave(w, r); });
    mux.add("POST", "/api/project/open", [](W& w, R& r) { handleProjectOpen(w, r); });
    mux.add("POST", "/api/snapshot", [this](W& w, R& r) { handleSnapshot(*media, w, r); });
    mux.add("POST", "/api/probe", [this](W& w, R& r) { handleProbe(*media, w, r); });
    mux.add("GET", "/api/media/{id}", [this](W& w, R& r) { handleMedia(*media, w, r); });
    // Router compares segment counts first, so this longer pattern and the one above never compete
    // for a request, whatever their order.
    mux.add("GET", "/api/media/{id}/live", [this](W& w, R& r) { handleLiveMedia(*media, w, r); });
    mux.add("GET", "/api/thumb", [this](W& w, R& r) { handleThumb(*media, w, r); });
    mux.add("GET", "/api/keyframes", [this](W& w, R& r) { handleKeyframes(*media, w, r); });
    // This handler and the two below get the shared pointer itself where the others get a plain
    // reference, so they can keep the store alive past the request.
    mux.add("GET", "/api/waveform", [this](W& w, R& r) { handleWaveform(media, *jobs, w, r); });
    mux.add("GET", "/api/filmstrip", [this](W& w, R& r) { handleFilmstrip(media, *jobs, w, r); });
    mux.add("GET", "/api/analysis/{id}", [this](W& w, R& r) { handleAnalysis(media, *jobs, w, r); });
    mux.add("POST", "/api/captions", [](W& w, R& r) { handleCaptions(w, r); });
    mux.add("POST", "/api/segments/save", [](W& w, R& r) { handleSegmentsSave(w, r); });
    mux.add("POST", "/api/proxy", [this](W& w, R& r) { handleProxy(*media, *jobs, w, r); });
    mux.add("POST", "/api/export", [this](W& w, R& r) { handleExport(*media, *jobs, w, r); });
    mux.add("POST", "/api/remux", [this](W& w, R& r) { handleRemux(*media, *jobs, w, r); });
    mux.add("POST", "/api/export/check", [this](W& w, R& r) { handleExportCheck(*media, *jobs, w, r); });
    mux.add("POST", "/api/timeline/export", [this](W& w, R& r) { handleTimelineExport(*media, w, r); });
    mux.add("POST", "/api/timeline/import", [this](W& w, R& r) { handleTimelineImport(*media, w, r); });
    mux.add("POST", "/api/job/cancel", [this](W& w, R& r) { handleCancel(*jobs, w, r); });
    mux.add("POST", "/api/job/remove", [this](W& w, R& r) { handleJobRemove(*jobs, w, r); });

    // webRoot is read through this at each request, so it may be set after routes has run.
    mux.setFallback([this](W& w, R& r) { serveStatic(webRoot, w, r); });
}
