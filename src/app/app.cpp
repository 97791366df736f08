#include "app/app.hpp"

#include <filesystem>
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
    app->guard.key = randomHex(16);
    app->keepAlive = keepAlive;
    app->jobs = std::make_unique<JobManager>(*app->hub);
    App* raw = app.get();
    app->jobs->setOnDone([raw] { raw->scheduleIdleCheck(); });
    app->media = newMediaStore(app->tools);
    std::string cfg = platform::userConfigDir();
    if (!cfg.empty()) app->configDir = pathText(fsPath(cfg) / "trimora");
    app->securePrivateFiles();
    app->media->pruneProxies();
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

void App::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    addSecurityHeaders(w);
    auto verdict = guardRequest(guard, r);
    if (verdict == GuardVerdict::ExchangeToken) onTokenExchanged();
    if (answerGuard(verdict, guard, w)) return;
    mux.serve(w, r);
}

void App::securePrivateFiles() const {
    std::error_code ec;
    // Folders and files of earlier versions were readable by every local user.
    std::string cacheRoot = pathText(fsPath(media->proxyDir()).parent_path());
    for (const std::string& dir : {configDir, cacheRoot, media->proxyDir()})
        if (!dir.empty() && std::filesystem::is_directory(fsPath(dir), ec)) (void)platform::makePrivateDir(dir);
    if (std::string s = sessionPath(); !s.empty() && std::filesystem::exists(fsPath(s), ec)) platform::makeFilePrivate(s);
    for (auto it = std::filesystem::directory_iterator(fsPath(media->proxyDir()), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        platform::makeFilePrivate(pathText(it->path()));
}

void App::setLaunchFile(const std::string& path) {
    std::lock_guard lk(launchMu_);
    launchFile_ = path;
}

void App::removeLaunchFile() {
    std::string path;
    {
        std::lock_guard lk(launchMu_);
        path.swap(launchFile_);
    }
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(fsPath(path), ec);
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
    removeLaunchFile();
    jobs->CancelAll();
    media->close();
    jobs->Wait(std::chrono::seconds(5));
}
