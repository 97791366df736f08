#pragma once
// The application object: owns the tools, media store, jobs, hub, route table, access
// token and lifetime state. Every request passes the guard (admit) first.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/guard.hpp"
#include "app/router.hpp"
#include "http/http.hpp"
#include "jobs/hub.hpp"
#include "jobs/jobs.hpp"
#include "platform/platform.hpp"
#include "util/context.hpp"

class Tools;
class MediaStore;

inline constexpr const char* kVersion = TRIMORA_VERSION;  // CMake's project version

class App {
public:
    App() = default;
    // Ends every job and scan and joins every thread the App owns.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::shared_ptr<Tools> tools;
    std::shared_ptr<MediaStore> media;
    std::unique_ptr<Hub> hub;
    std::unique_ptr<JobManager> jobs;
    Router mux;
    GuardConfig guard;  // token, cookie, hostOK
    std::string configDir;
    bool keepAlive = false;
    // How long after the last page went the program quits by itself.
    std::chrono::milliseconds idleDelay{std::chrono::seconds(10)};
    Context quit = Context::withCancel(Context::background());
    std::once_flag quitOnce;
    std::mutex mu;  // guards clients, everConnected and the idle timer's fields
    int clients = 0;
    bool everConnected = false;
    std::jthread detectTask;   // the encoder detection started by newApp
    std::jthread versionTask;  // a tool check that ran out of time, repeated
    std::mutex dialogMu;  // only ever try-locked
    std::string webRoot;  // development: serve the page from disk

    // The private page the browser was started with; removed once the token is exchanged.
    void setLaunchFile(const std::string& path);
    void removeLaunchFile();
    // Config and cache folders 0700, the session file 0600.
    void securePrivateFiles() const;

    // The guard, on the headers alone (the server's admit hook): true when it answered.
    bool admit(http::ResponseWriter& w, http::Request& r);
    // The route table, for admitted requests.
    void serveHttp(http::ResponseWriter& w, http::Request& r);
    void configureHost(const http::SocketAddress& listening);
    void routes();

    // Lifetime.
    void clientConnected();
    void clientDisconnected();
    void scheduleIdleCheck();
    void requestQuit(const std::string& reason);
    void shutdown();

    // Handlers of the core.
    void handleInfo(http::ResponseWriter& w, http::Request& r);
    void handleSessionGet(http::ResponseWriter& w, http::Request& r);
    void handleSessionPut(http::ResponseWriter& w, http::Request& r);
    void handleDialogOpen(http::ResponseWriter& w, http::Request& r);
    void handleDialogSave(http::ResponseWriter& w, http::Request& r);
    void handleReveal(http::ResponseWriter& w, http::Request& r);

    std::string sessionPath() const;

private:
    void idleCheck();
    void idleLoop(std::stop_token st);
    void onTokenExchanged() { removeLaunchFile(); }
    std::mutex launchMu_;
    std::string launchFile_;
    std::mutex sessionMu_;  // one save at a time, so a rename never moves a half-written file
    std::multiset<std::chrono::steady_clock::time_point> idleDue_;  // each arming checks once
    bool idleStopped_ = false;
    std::condition_variable_any idleCv_;
    std::jthread idleTimer_;  // one thread serves every arming
};

std::unique_ptr<App> newApp(const std::string& ffmpegPath, const std::string& ffprobePath, bool keepAlive);
