#include "app/app.hpp"

#include <system_error>
#include <thread>

#include "ffmpeg/tools.hpp"
#include "media/store.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"

std::unique_ptr<App> newApp(const std::string& ffmpegPath, const std::string& ffprobePath, bool keepAlive) {
    auto app = std::make_unique<App>();
    app->tools = findTools(ffmpegPath, ffprobePath);
    app->hub = std::make_unique<Hub>();
    app->guard.token = randomHex(16);
    app->keepAlive = keepAlive;
    app->jobs = std::make_unique<JobManager>(*app->hub);
    App* raw = app.get();
    app->jobs->setOnDone([raw] { raw->scheduleIdleCheck(); });
    app->media = newMediaStore(app->tools);
    std::string cfg = platform::userConfigDir();
    if (!cfg.empty()) app->configDir = pathText(fsPath(cfg) / "trimora");
    if (app->tools->OK()) startDetectEncoders(app->tools, app->quit);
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
    // Every arming is checked 10 s later, all by one thread, so a burst of closing pages
    // cannot turn into a burst of threads.
    std::lock_guard lk(idleMu_);
    idleDue_.insert(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!idleThread_.joinable()) {
        try {
            idleThread_ = std::jthread([this](std::stop_token st) { idleLoop(st); });
        } catch (const std::system_error& e) {
            logLine("no thread for the idle check: {}", e.what());
        }
    }
    idleCv_.notify_one();
}

void App::idleLoop(std::stop_token st) {
    auto onQuit = quit.onDone([this] {
        std::lock_guard l(idleMu_);
        idleCv_.notify_all();
    });
    std::unique_lock lk(idleMu_);
    while (!st.stop_requested() && !quit.done()) {
        if (idleDue_.empty()) {
            idleCv_.wait(lk, st, [&] { return !idleDue_.empty() || quit.done(); });
            continue;
        }
        auto due = *idleDue_.begin();
        if (std::chrono::steady_clock::now() < due) {
            idleCv_.wait_until(lk, st, due, [&] { return quit.done() || *idleDue_.begin() < due; });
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
    if (idle && !jobs->AnyRunning("export")) requestQuit("editor window closed");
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
