// The console: UTF-8 output, and console control events as the quit request.
#include "platform/windows/win32.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/platform.hpp"

namespace platform {

namespace {

// Paths in the banner and log lines are UTF-8; the console shows them right only in the
// UTF-8 code page. The console may be shared with the shell that started us, so its own
// code page is put back on an exit that runs the exit handlers.
struct ConsoleCodePage {
    UINT saved = 0;
    ConsoleCodePage() {
        saved = GetConsoleOutputCP();
        if (saved != 0 && saved != CP_UTF8) {
            SetConsoleOutputCP(CP_UTF8);
            std::atexit(restore);
        }
    }
    static void restore();
};
ConsoleCodePage consoleCodePage;
void ConsoleCodePage::restore() { SetConsoleOutputCP(consoleCodePage.saved); }

HANDLE quitEvent = nullptr;
std::atomic<bool> signalled{false};

BOOL WINAPI onConsoleEvent(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (!signalled.exchange(true)) SetEvent(quitEvent);
        return TRUE;  // handled: a second Ctrl-C during shutdown must not kill us
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (!signalled.exchange(true)) SetEvent(quitEvent);
        // Windows ends the process as soon as this handler returns (or after its grace
        // time); staying here lets the shutdown run until the process exits by itself.
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

std::jthread watchQuitSignals(std::function<void()> onSignal) {
    if (quitEvent) return {};
    quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!quitEvent) return {};
    std::jthread t([cb = std::move(onSignal)](std::stop_token st) {
        std::stop_callback wake(st, [] { SetEvent(quitEvent); });
        WaitForSingleObject(quitEvent, INFINITE);
        if (signalled.load()) cb();
    });
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return t;
}

}  // namespace platform
