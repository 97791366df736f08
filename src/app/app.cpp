#include "app/app.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "ffmpeg/tools.hpp"
#include "media/store.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"

std::unique_ptr<App> newApp(const std::string& ffmpegPath, const std::string& ffprobePath, bool keepAlive) {
    auto app = std::make_unique<App>();
    ToolCheck check{.cacheFile = defaultToolCheckCache()};
    app->tools = findTools(ffmpegPath, ffprobePath, check);
    app->hub = std::make_unique<Hub>();
    app->guard.token = randomHex(16);
    app->keepAlive = keepAlive;
    app->jobs = std::make_unique<JobManager>(*app->hub);
    App* raw = app.get();
    app->jobs->setOnDone([raw] { raw->scheduleIdleCheck(); });
    app->media = newMediaStore(app->tools);
    std::string cfg = platform::userConfigDir();
    if (!cfg.empty()) app->configDir = pathText(fsPath(cfg) / "trimora");
    // Only tests shorten the idle delay (to see the idle quit without waiting it out); it is
    // no option of the program.
    if (const char* ms = std::getenv("TRIMORA_TEST_IDLE_DELAY_MS")) {
        long long v = 0;
        if (parseInt64(ms, v) && v >= 0) app->idleDelay = std::chrono::milliseconds(v);
    }
    if (app->tools->OK()) {
        app->detectTask = startDetectEncoders(app->tools, app->quit);
        app->versionTask = startVersionRetry(app->tools, app->quit, check);
    }
    app->routes();
    return app;
}

void App::configureHost(const platform::SocketAddress& listening) {
    std::string port = std::to_string(listening.port);
    guard.cookie = "trimora_" + port;
    if (listening.loopback)
        guard.hostOK = std::set<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
    else
        guard.hostOK.reset();
}

bool App::admit(http::ResponseWriter& w, http::Request& r) { return answerGuard(guardRequest(guard, r), guard, w); }

void App::ServeHTTP(http::ResponseWriter& w, http::Request& r) { mux.serve(w, r); }

void App::clientConnected() {
    std::lock_guard lk(mu);
    clients++;
    everConnected = true;
}

void App::clientDisconnected() {
    {
        std::lock_guard lk(mu);
        clients--;
    }
    scheduleIdleCheck();
}

void App::scheduleIdleCheck() {
    if (keepAlive) return;
    std::lock_guard lk(mu);
    if (idleStopped_) return;
    idleDue_.insert(std::chrono::steady_clock::now() + idleDelay);
    if (!idleTimer_.joinable()) {
        try {
            idleTimer_ = std::jthread([this](std::stop_token st) { idleLoop(st); });
        } catch (const std::system_error& e) {
            logLine("could not start the idle timer: {}", e.what());
            return;
        }
    }
    idleCv_.notify_all();
}

void App::idleLoop(std::stop_token st) {
    std::unique_lock lk(mu);
    while (!st.stop_requested() && !quit.done()) {
        if (idleDue_.empty()) {
            idleCv_.wait(lk, st, [&] { return !idleDue_.empty(); });
            continue;
        }
        auto due = *idleDue_.begin();
        if (std::chrono::steady_clock::now() < due) {
            idleCv_.wait_until(lk, st, due, [&] { return *idleDue_.begin() < due; });
            continue;
        }
        idleDue_.erase(idleDue_.begin());
        lk.unlock();
        idleCheck();
        lk.lock();
    }
}

void App::idleCheck() {
    bool idle;
    {
        std::lock_guard lk(mu);
        idle = everConnected && clients == 0;
    }
    if (idle && !jobs->AnyRunning(JobKind::Export)) requestQuit("editor window closed");
}

void App::requestQuit(const std::string& reason) {
    std::call_once(quitOnce, [&] {
        logLine("shutting down ({})", reason);
        quit.cancel();
    });
}

void App::shutdown() {
    jobs->CancelAll();
    media->close();
    jobs->Wait(std::chrono::seconds(5));
}

App::~App() {
    quit.cancel();
    // Jobs first: their ends arm the idle timer, which goes after them.
    if (jobs) jobs->CancelAll();
    if (media) media->close();
    jobs.reset();
    {
        std::lock_guard lk(mu);
        idleStopped_ = true;
    }
    idleTimer_ = std::jthread();
    detectTask = std::jthread();
    versionTask = std::jthread();
}
