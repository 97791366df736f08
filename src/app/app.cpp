/*
 * Builds the application, lets guarded requests through to its routes, and decides when the
 * process should end. Client disconnects and finished jobs both put a deadline in idleDue_; a
 * timer thread, started on first need, takes each one when due and asks for the quit if no client
 * is connected and no export is running. The mutex mu covers the client count, the deadlines and
 * the stop flag. A quit only cancels the shared quit context; shutdown and the destructor then
 * stop the jobs, media store and background tasks.
 */
#include "app/app.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "ffmpeg/tools.hpp"
#include "fs/leftovers.hpp"
#include "media/store.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "platform/random.hpp"
#include "util/strings.hpp"

std::unique_ptr<App> newApp(const std::string& ffmpegPath, const std::string& ffprobePath, bool keepAlive) {
    auto app = std::make_unique<App>();
    ToolCheck check{.cacheFile = defaultToolCheckCache()};
    app->tools = findTools(ffmpegPath, ffprobePath, check);
    app->hub = std::make_unique<Hub>();
    app->guard.token = randomHex(16);
    app->guard.session = randomHex(16);
    app->guard.key = randomHex(16);
    app->keepAlive = keepAlive;
    app->jobs = std::make_unique<JobManager>(*app->hub);
    App* raw = app.get();
    // The raw pointer stays valid when the unique_ptr is returned, since the App itself does not
    // move, and the destructor destroys jobs before the members this callback uses.
    app->jobs->setOnDone([raw] { raw->scheduleIdleCheck(); });
    app->media = newMediaStore(app->tools);
    std::string cfg = platform::userConfigDir();
    if (!cfg.empty()) app->configDir = pathText(fsPath(cfg) / "trimora");
    // Only tests shorten the idle delay (to see the idle quit without waiting it out); it is
    // no option of the program.
    if (const char* ms = std::getenv("TRIMORA_TEST_IDLE_DELAY_MS")) {
        // Text that is not a number, or a negative one, leaves the default delay in place.
        long long v = 0;
        if (parseInt64(ms, v) && v >= 0) app->idleDelay = std::chrono::milliseconds(v);
    }
    app->securePrivateFiles();
    // What runs that were killed left behind goes; this run's own temporary things are noted.
    leftovers::begin(pathText(fsPath(app->media->proxyDir()).parent_path() / "runs"));
    app->media->pruneProxies();
    if (app->tools->ok()) {
        app->detectTask = startDetectEncoders(app->tools, app->quit, check.cacheFile);
        app->versionTask = startVersionRetry(app->tools, app->quit, check);
    }
    app->routes();
    return app;
}

void App::configureHost(const http::SocketAddress& listening) {
    std::string port = std::to_string(listening.port);
    // Browsers share cookies between ports of one host, so the port in the name keeps two running
    // instances apart: port 8080 gives trimora_8080.
    guard.cookie = "trimora_" + port;
    if (listening.loopback)
        guard.hostOK = std::set<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
    else
        guard.hostOK.reset();
}

bool App::admit(http::ResponseWriter& w, http::Request& r) {
    auto verdict = guardRequest(guard, r);
    // The connection hook for a token exchange runs before the reply is written.
    if (verdict == GuardVerdict::ExchangeToken) onTokenExchanged();
    return answerGuard(verdict, guard, w);
}

void App::serveHttp(http::ResponseWriter& w, http::Request& r) { mux.serve(w, r); }

void App::securePrivateFiles() const {
    std::error_code ec;
    // Folders and files of earlier versions were readable by every local user.
    std::string ourCache = pathText(fsPath(media->proxyDir()).parent_path());
    for (const std::string& dir : {configDir, ourCache, media->proxyDir()})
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
        // Swapping under the lock hands the path to one caller only; a second call finds it empty
        // and returns. The file is removed after the lock is released.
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
    // Called after the block above has released mu, because scheduleIdleCheck locks it again.
    scheduleIdleCheck();
}

void App::scheduleIdleCheck() {
    if (keepAlive) return;
    std::lock_guard lk(mu);
    if (idleStopped_) return;
    // Each call adds its own deadline instead of moving an earlier one: with a 10 s delay, calls
    // at 0 s and 3 s lead to checks at 10 s and 13 s.
    idleDue_.insert(std::chrono::steady_clock::now() + idleDelay);
    if (!idleTimer_.joinable()) {
        try {
            idleTimer_ = std::jthread([this](std::stop_token st) { idleLoop(st); });
        } catch (const std::system_error& e) {
            // The deadline stays queued, and the next call tries to start the thread again.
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
            // Wakes early only for a stop or an earlier deadline. Reading begin() is valid because
            // this loop alone erases entries, so the set cannot become empty during the wait.
            idleCv_.wait_until(lk, st, due, [&] { return *idleDue_.begin() < due; });
            continue;
        }
        idleDue_.erase(idleDue_.begin());
        // idleCheck locks mu itself, so it must be free here.
        lk.unlock();
        idleCheck();
        lk.lock();
    }
}

void App::idleCheck() {
    bool idle;
    {
        std::lock_guard lk(mu);
        // everConnected keeps the program alive until a first client has come. A page that reloads
        // within the delay is counted again by now, so it causes no quit.
        idle = everConnected && clients == 0;
    }
    if (idle && !jobs->anyRunning(JobKind::Export)) requestQuit("editor window closed");
}

void App::requestQuit(const std::string& reason) {
    std::call_once(quitOnce, [&] {
        logLine("shutting down ({})", reason);
        quit.cancel();
    });
}

// Expects quit to be cancelled already: this method does not do it, and the join at the end relies
// on it. Jobs get at most five seconds to finish.
void App::shutdown() {
    removeLaunchFile();
    jobs->cancelAll();
    media->close();
    jobs->wait(std::chrono::seconds(5));
    // Ended by the quit context; joined so that no child it is starting outlives us (on
    // Windows such a child would stay suspended, before it is in its kill-on-close job).
    if (detectTask.joinable()) detectTask.join();
}

App::~App() {
    quit.cancel();
    // Jobs first: their ends arm the idle timer, which goes after them.
    if (jobs) jobs->cancelAll();
    if (media) media->close();
    jobs.reset();
    {
        std::lock_guard lk(mu);
        // From here scheduleIdleCheck returns early, so no late call can start a new timer thread
        // after the old one is joined.
        idleStopped_ = true;
    }
    // Assigning an empty jthread requests a stop and joins the old thread. mu must not be held
    // here, since idleLoop needs it to leave its wait.
    idleTimer_ = std::jthread();
    detectTask = std::jthread();
    versionTask = std::jthread();
}
