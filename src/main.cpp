// Entry point: command line, banner, the App, the listener, serving, shutdown.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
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

void waitBeforeExit() {
    std::fputs("\nPress Enter to close...", stderr);
    std::fflush(stderr);
    std::string line;
    std::getline(std::cin, line);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fputs(("\nERROR: " + message + "\n").c_str(), stderr);
    std::fflush(stderr);
    waitBeforeExit();
    std::exit(1);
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

    // Never destroyed: detached timers and stream handlers may still look at it while the process ends.
    App* app = newApp(opts.ffmpeg, opts.ffprobe, opts.keepAlive).release();
    if (const char* root = std::getenv("TRIMORA_WEB_ROOT")) app->webRoot = root;
    // Watched from here on, before the address is out: an interrupt that came before the watch
    // would end the process at once, in the middle of starting encoder detection's children.
    platform::watchQuitSignals([app] { app->requestQuit("interrupted"); });

    std::fputs(toolsBlock(*app).c_str(), stdout);
    std::fflush(stdout);

    auto listener = platform::listenTCP(opts.addr);
    if (!listener) fatal("Could not start the local web server: " + listener.error().message());
    auto la = (*listener)->address();
    std::string url = fmt::format("http://{}/?t={}", displayAddress(la), app->guard.token);
    app->configureHost(la);

    std::fputs(fmt::format("Editor address (open this if no window appears):\n  {}\n\n"
                           "Close the editor window or this console to quit.\n\n",
                           url)
                   .c_str(),
               stdout);
    std::fflush(stdout);

    if (!opts.noBrowser) {
        std::thread([url, def = opts.defaultBrowser] {
            if (auto st = platform::openBrowser(url, def); !st) logLine("could not open a browser: {}", st.error().message());
        }).detach();
    }

    http::Server server([app](http::ResponseWriter& w, http::Request& r) { app->ServeHTTP(w, r); });
    auto quitReg = app->quit.onDone([&server] { server.close(); });

    auto served = server.serve(**listener);
    if (!served && !app->quit.done()) fatal("Web server stopped: " + served.error().message());

    app->shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    // Jobs that ignored their cancellation must not hold the exit up.
    std::_Exit(0);
}
