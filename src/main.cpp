// Entry point: command line, banner, the App, the listener, serving, shutdown.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"

namespace {

// From the quit request to the end of the process, whatever a job does.
constexpr std::chrono::seconds kShutdownLimit{5};

void waitBeforeExit() {
    std::fputs("\nPress Enter to close...", stderr);
    std::fflush(stderr);
    std::string line;
    std::getline(std::cin, line);
}

// The exit code for main to return, so that everything made so far is ended and joined.
int fatal(const std::string& message) {
    std::fputs(("\nERROR: " + message + "\n").c_str(), stderr);
    std::fflush(stderr);
    waitBeforeExit();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options opts;
    auto parsed = parseOptions(args, opts);
    if (parsed.kind == ParseOutcome::Help) {
        std::fputs(usageText("trimora").c_str(), stderr);
        return 0;
    }
    if (parsed.kind == ParseOutcome::Bad) {
        std::fputs((parsed.problem + "\n" + usageText("trimora")).c_str(), stderr);
        return 2;
    }

    std::fputs(fmt::format("{} {} - simple ffmpeg video cutter\n\n", "Trimora", kVersion).c_str(), stdout);
    std::fflush(stdout);

    auto app = newApp(opts.ffmpeg, opts.ffprobe, opts.keepAlive);
    if (const char* root = std::getenv("TRIMORA_WEB_ROOT")) app->webRoot = root;
    // Watched from here on, before the address is out: an interrupt that came before the watch
    // would end the process at once, in the middle of starting encoder detection's children.
    App* raw = app.get();
    auto signals = platform::watchQuitSignals([raw] { raw->requestQuit("interrupted"); });

    std::fputs(toolsBlock(*app).c_str(), stdout);
    std::fflush(stdout);

    http::ServerOptions serverOpts;
    // Host, cookie and Origin are decided on the headers, before any body is read.
    serverOpts.admit = [raw](http::ResponseWriter& w, http::Request& r) { return raw->admit(w, r); };
    serverOpts.replyHeaders = securityHeaders();
    auto server = std::make_unique<http::Server>(
        [raw](http::ResponseWriter& w, http::Request& r) { raw->serveHttp(w, r); }, serverOpts);
    auto la = server->listen(opts.addr);
    if (!la) return fatal("Could not start the local web server: " + la.error().message());
    std::string url = fmt::format("http://{}/?t={}", displayAddress(*la), app->guard.token);
    app->configureHost(*la);

    // With --keep-alive closing the window quits nothing, so the line names what does.
    std::fputs(fmt::format("Editor address (open this if no window appears):\n  {}\n\n{}\n\n", url,
                           opts.keepAlive ? "Closing the editor window leaves Trimora running (--keep-alive): press "
                                            "Ctrl+C here or close this console to quit."
                                          : "Close the editor window or this console to quit.")
                   .c_str(),
               stdout);
    std::fflush(stdout);

    std::jthread browser;
    if (!opts.noBrowser) {
        if (auto launch = platform::writeLaunchFile(url); !launch) {
            logLine("could not open a browser: {}", launch.error().message());
        } else {
            app->setLaunchFile(*launch);
            try {
                browser = std::jthread([file = *launch, def = opts.defaultBrowser] {
                    if (auto st = platform::openBrowser(file, def); !st)
                        logLine("could not open a browser: {}", st.error().message());
                });
            } catch (const std::system_error& e) {
                logLine("could not open a browser: {}", e.what());
            }
        }
    }

    // The last resort: a job that ignores its cancellation must not keep the program alive
    // past the bound that counts from the quit request.
    std::jthread deadline;
    try {
        deadline = std::jthread([quit = app->quit](std::stop_token st) {
            std::mutex mu;
            std::condition_variable_any cv;
            auto reg = quit.onDone([&] {
                std::lock_guard l(mu);
                cv.notify_all();
            });
            std::unique_lock lk(mu);
            if (!cv.wait(lk, st, [&] { return quit.done(); })) return;
            if (cv.wait_for(lk, st, kShutdownLimit, [] { return false; }) || st.stop_requested()) return;
            logLine("shutdown took longer than {}s; exiting without waiting further", kShutdownLimit.count());
            platform::killAllChildren();
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0);
        });
    } catch (const std::system_error& e) {
        logLine("shutdown is not bounded: {}", e.what());
    }

    std::optional<Error> serverFailed;
    {
        auto quitReg = app->quit.onDone([&server] { server->close(); });
        auto served = server->serve();
        if (!served && !app->quit.done()) serverFailed = served.error();
        app->quit.cancel();
    }
    server.reset();

    app->shutdown();
    signals = std::jthread();
    browser = std::jthread();
    app.reset();
    deadline = std::jthread();
    if (serverFailed) return fatal("Web server stopped: " + serverFailed->message());
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}
