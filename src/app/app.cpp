#include "app/app.hpp"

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
    if (app->tools->OK()) app->encoderDetection = startDetectEncoders(app->tools, app->quit);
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

void App::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    if (answerGuard(guardRequest(guard, r), guard, w)) return;
    mux.serve(w, r);
}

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
    // Each arming has its own timer; none is cancelled. The wait ends early on quit.
    std::thread([this] {
        if (quit.waitFor(std::chrono::seconds(10))) return;
        idleCheck();
    }).detach();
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
    // Ended by the quit context; joined so that no child it is starting outlives us.
    if (encoderDetection.joinable()) encoderDetection.join();
}
