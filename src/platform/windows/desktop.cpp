// Desktop integration on Windows: the editor window (Edge/Chrome app mode, else the
// default browser through rundll32), Explorer's /select, and the PowerShell file dialogs.
#include "platform/windows/win32.hpp"

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/win_rules.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace platform {

using namespace winsys;

namespace {

// The error_code overload keeps a missing or unreachable path from throwing; either one just
// counts as no file.
bool isFile(const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(fsPath(p), ec);
}

// The system's own PowerShell; a powershell.exe found elsewhere only as a fallback.
std::string powershellPath() {
    std::string p = systemDirFile("WindowsPowerShell\\v1.0\\powershell.exe");
    if (isFile(p)) return p;
    std::string found = lookPath("powershell.exe");
    // With no PowerShell found anywhere, the system path is still returned, so the failure to
    // start names the expected location.
    return found.empty() ? p : found;
}

// Runs a fixed script; values reach it only through `env`. The script's output lines,
// or an error when PowerShell cannot start, fails, or is stopped (two hours at most).
Result<std::vector<std::string>> runPowerShell(const Context& parent, const std::string& script,
                                               const win::EnvList& env) {
    // Derived from the caller's context, so cancelling the request ends the run early, and the two
    // hours bound a dialog nobody answers.
    Context ctx = Context::withTimeout(parent, std::chrono::hours(2));
    CancelOnExit endTimer(ctx);
    SpawnOptions so;
    so.program = powershellPath();
    // Base64 carries the script through command-line quoting unchanged. -STA gives the
    // single-threaded apartment that Windows file dialogs need.
    so.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-EncodedCommand",
               win::encodePowerShellCommand(script)};
    so.env = env;
    auto spawned = spawnChild(so);
    if (!spawned) return fail(wrap("could not start powershell", spawned.error()));
    // Shared rather than unique, because the cancel callback below holds its own reference to the
    // child.
    std::shared_ptr<Child> child = std::move(*spawned);
    // Killing the child also unblocks the reads below: its pipe ends close with it, or the stream
    // grace started by kill() closes ours.
    auto killReg = ctx.onDone([child] { child->kill(); });

    std::string errText;
    // Standard error is drained in parallel. Read only after standard output, a full pipe would
    // block the child, which would then never close the stream the loop below waits on.
    std::jthread errReader([&] {
        char buf[4096];
        for (;;) {
            auto r = child->readStderr(buf, sizeof buf);
            if (!r || *r == 0) return;
            // The cap is tested before the append, so the text can pass 64 KiB by almost one
            // buffer: 65535 bytes held plus 4096 read gives 69631. Later output is still read but
            // dropped, so the child keeps running.
            if (errText.size() < 64 * 1024) errText.append(buf, *r);
        }
    });
    std::string out;
    char buf[8192];
    for (;;) {
        auto r = child->readStdout(buf, sizeof buf);
        // A read error ends the loop just like the end of the stream; the context and the exit
        // code decide the result afterwards.
        if (!r || *r == 0) break;
        out.append(buf, *r);
    }
    int code = child->wait();
    // Wakes the reader if something still holds the pipe open. The join that follows makes errText
    // readable here without a lock.
    child->closeStderr();
    errReader.join();
    killReg.reset();

    // Tested before the exit code, since a child ended by kill() also exits non-zero and would be
    // reported as a script failure.
    if (ctx.done()) return fail(wrap("powershell was stopped", ctx.err()));
    if (code != 0) {
        auto lines = win::outputLines(errText);
        if (lines.empty()) return failf("powershell failed with exit status {}", code);
        return failf("powershell failed with exit status {}: {}", code, lines.back());
    }
    return win::outputLines(out);
}

}  // namespace

// Tries the candidates in list order and moves on when one is absent or does not start. Success
// means only that a process was started, not that a window appeared.
Status openBrowser(const std::string& launchFile, bool useDefaultBrowser) {
    const std::string url = fileURL(launchFile);
    if (!useDefaultBrowser) {
        for (const auto& candidate : win::browserCandidates([](const std::string& k) { return winsys::getenv(k); })) {
            if (!isFile(candidate)) continue;
            if (startDetached(candidate, {"--app=" + url, "--window-size=1440,920"})) return ok();
        }
    }
    // The default browser gets the plain path, not the file URL used for app mode.
    return startDetached(systemDirFile("rundll32.exe"), {"url.dll,FileProtocolHandler", launchFile});
}

Status revealInFileManager(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(fsPath(path), ec);
    if (ec) return failf("{}", ec.message());
    // Made absolute because Explorer does not share our working directory, and given backslashes
    // because /select does not understand forward slashes.
    auto line = win::revealCommandLine(pathText(abs.make_preferred()));
    if (!line) return fail(line.error());
    // Started raw because Explorer parses its command line in its own way; the usual argument
    // quoting would wrap the switch and the path together.
    return startRaw(windowsDirFile("explorer.exe"), *line);
}

bool nativeDialogsAvailable() { return true; }

// An error means PowerShell failed or was stopped, while an empty optional means the script
// printed no path, as when nothing was chosen.
Result<std::optional<std::vector<std::string>>> nativeOpenDialog(const Context& ctx, const std::string& title,
                                                                 const std::string& label,
                                                                 const std::vector<std::string>& exts,
                                                                 bool multiple, const std::string& startDir) {
    auto lines = runPowerShell(ctx, win::openDialogScript(), win::openDialogEnv(title, label, exts, multiple, startDir));
    if (!lines) return fail(lines.error());
    if (lines->empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(*lines));
}

// An empty string stands for no choice; lines after the first are ignored.
Result<std::string> nativeSaveDialog(const Context& ctx, const std::string& title, const std::string& suggested) {
    auto lines = runPowerShell(ctx, win::saveDialogScript(), win::saveDialogEnv(title, suggested));
    if (!lines) return fail(lines.error());
    return lines->empty() ? std::string() : lines->front();
}

}  // namespace platform
