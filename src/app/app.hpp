#pragma once
// The application object: owns the tools, media store, jobs, hub, route table, access
// token and lifetime state. Every request passes ServeHTTP (the guard) first.
#include <memory>
#include <mutex>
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

inline constexpr const char* kVersion = "1.0.0";

class App {
public:
    std::shared_ptr<Tools> tools;
    std::shared_ptr<MediaStore> media;
    std::unique_ptr<Hub> hub;
    std::unique_ptr<JobManager> jobs;
    Router mux;
    GuardConfig guard;  // token, cookie, hostOK
    std::string configDir;
    bool keepAlive = false;
    Context quit = Context::withCancel(Context::background());
    std::jthread encoderDetection;  // ends with quit; joined by shutdown
    std::once_flag quitOnce;
    std::mutex mu;  // guards clients and everConnected
    int clients = 0;
    bool everConnected = false;
    std::mutex dialogMu;  // only ever try-locked
    std::string webRoot;  // development: serve the page from disk

    // The guard, then the route table.
    void ServeHTTP(http::ResponseWriter& w, http::Request& r);
    void configureHost(const platform::SocketAddress& listening);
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
    std::mutex sessionMu_;  // one save at a time, so a rename never moves a half-written file
};

std::unique_ptr<App> newApp(const std::string& ffmpegPath, const std::string& ffprobePath, bool keepAlive);
