// Desktop integration on Linux and other free desktops: the editor window, the file
// manager and the native Open/Save dialogs (zenity, else kdialog). Every helper is run
// with an argument list; no value ever passes through a shell.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/posix/env.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr auto kDialogLimit = std::chrono::hours(2);
// A D-Bus call that has not answered by then will not; the folder opens instead.
constexpr auto kShowItemsLimit = std::chrono::seconds(30);
constexpr size_t kMaxDialogOutput = 16 << 20;
constexpr size_t kMaxStderr = 64 << 10;

// GLib hands zenity canonical absolute paths, which never contain "//"; any other
// separator (even a newline) could be part of a file name.
constexpr std::string_view kZenitySeparator = "//";

using posix::env;

bool haveDisplay() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

enum class DialogTool { None, Zenity, KDialog };

struct FoundTool {
    DialogTool kind = DialogTool::None;
    std::string path;
};

FoundTool findDialogTool() {
    if (auto p = lookPath("zenity"); !p.empty()) return {DialogTool::Zenity, p};
    if (auto p = lookPath("kdialog"); !p.empty()) return {DialogTool::KDialog, p};
    return {};
}

std::string absoluteClean(const std::string& path) {
    std::error_code ec;
    auto p = fs::absolute(fsPath(path), ec);
    if (ec) p = fsPath(path);
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return pathText(p);
}

bool isFolder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(fsPath(path), ec);
}

// "*.[mM][pP]4": GTK compares patterns by case, the extensions are meant without it.
std::string caseFreePattern(const std::string& ext) {
    std::string out = "*.";
    for (char c : ext) {
        char lo = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        char up = (lo >= 'a' && lo <= 'z') ? static_cast<char>(lo - 'a' + 'A') : lo;
        if (lo != up) out += std::string{'[', lo, up, ']'};
        else out += c;
    }
    return out;
}

std::string zenityFilter(const std::string& label, const std::vector<std::string>& exts) {
    std::string out = label + " |";
    for (auto& e : exts) {
        out += ' ';
        out += caseFreePattern(e);
    }
    return out;
}

std::string kdialogFilter(const std::string& label, const std::vector<std::string>& exts) {
    std::vector<std::string> pats;
    for (auto& e : exts) pats.push_back("*." + e);
    return join(pats, " ") + "|" + label + "\n*|All files";
}

struct ToolRun {
    int code = 0;
    std::string out;
    std::string err;
};

std::string lastLine(std::string_view text) {
    std::string last;
    for (auto& l : split(text, "\n"))
        if (auto t = trim(l); !t.empty()) last = t;
    if (last.size() > 300) last = last.substr(0, 300) + "...";
    return last;
}

std::string toolName(const std::string& path) { return pathText(fsPath(path).filename()); }

// Runs a dialog helper to its end, killed when `parent` ends or after two hours.
Result<ToolRun> runDialogTool(const Context& parent, const std::string& program,
                              const std::vector<std::string>& args) {
    Context ctx = Context::withTimeout(parent, kDialogLimit);
    CancelOnExit done(ctx);
    if (ctx.done()) return fail(ctx.err());

    ToolRun run;
    SpawnOptions so;
    so.program = program;
    so.args = args;
    // Whatever the helper wrote is read in full; only something it started and left behind,
    // still holding a pipe open, is cut off.
    so.streamGrace = std::chrono::seconds(2);
    so.onStderr = [&run](std::string_view d) {
        if (run.err.size() < kMaxStderr) run.err.append(d);
    };
    auto started = spawnChild(so);
    if (!started) return fail(wrap("could not start " + toolName(program), started.error()));
    // Shared with the callback, which the registration's end waits out before the child goes.
    std::shared_ptr<Child> child = std::move(*started);
    auto reg = ctx.onDone([child] { child->kill(); });

    std::string out;
    char buf[16384];
    for (;;) {
        auto n = child->readStdout(buf, sizeof buf);
        if (!n || *n == 0) break;
        if (out.size() < kMaxDialogOutput) out.append(buf, *n);
    }
    run.code = child->wait();
    child->waitStderrEnd();
    reg.reset();
    child.reset();  // the stderr sink, which writes into `run`, is gone after this
    run.out = std::move(out);

    if (run.code != 0 && ctx.done()) {
        Error why = ctx.err();
        if (why.deadline()) return fail(Error::withCause("the file dialog was closed after 2 hours", why));
        return fail(Error::withCause("the file dialog was closed: " + why.message(), why));
    }
    return run;
}

// Exit code 1 with no output is the helpers' "cancelled"; anything else but 0 is a failure.
Result<std::optional<std::string>> dialogOutput(const std::string& program, const ToolRun& run) {
    std::string_view out = run.out;
    if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
    if (run.code == 1 && out.empty()) return std::optional<std::string>();
    if (run.code != 0) {
        std::string msg = run.code < 0 ? fmt::format("{} was killed by signal {}", toolName(program), -run.code)
                                       : fmt::format("{} failed with exit status {}", toolName(program), run.code);
        if (auto why = lastLine(run.err); !why.empty()) msg += ": " + why;
        return fail(Error(msg));
    }
    return std::optional<std::string>(std::string(out));
}

std::vector<std::string> splitPaths(std::string_view out, std::string_view sep) {
    std::vector<std::string> paths;
    for (auto& piece : split(out, sep)) {
        std::string_view p = piece;
        // Lines of helpers that end them with CR LF.
        while (!p.empty() && p.back() == '\r') p.remove_suffix(1);
        if (!p.empty()) paths.emplace_back(p);
    }
    return paths;
}

Status openFolder(const std::string& folder) {
    std::string opener = lookPath("xdg-open");
    if (opener.empty()) return failf("cannot show {}: xdg-open is not installed", folder);
    return startDetached(opener, {folder});
}

}  // namespace

Status openBrowser(const std::string& launchFile, bool useDefaultBrowser) {
    const std::string url = fileURL(launchFile);
    if (!useDefaultBrowser) {
        for (const char* name : {"microsoft-edge", "google-chrome", "chromium", "chromium-browser"}) {
            std::string p = lookPath(name);
            if (p.empty()) continue;
            if (startDetached(p, {"--app=" + url, "--window-size=1440,920"})) return ok();
        }
    }
    std::string opener = lookPath("xdg-open");
    if (opener.empty()) return fail(Error("xdg-open is not installed"));
    return startDetached(opener, {launchFile});
}

Status revealInFileManager(const std::string& path) {
    std::string abs = absoluteClean(path);
    std::string folder = pathText(fsPath(abs).parent_path());

    if (std::string gdbus = lookPath("gdbus"); !gdbus.empty()) {
        // Whether a file manager answers is known only later; the folder opens then. A call
        // that has not answered by the time-out will not.
        std::vector<std::string> args = {"call",
                                         "--session",
                                         "--timeout",
                                         std::to_string(kShowItemsLimit.count()),
                                         "--dest",
                                         "org.freedesktop.FileManager1",
                                         "--object-path",
                                         "/org/freedesktop/FileManager1",
                                         "--method",
                                         "org.freedesktop.FileManager1.ShowItems",
                                         // Percent-encoding leaves no quote or backslash to break the literal.
                                         "['file://" + percentEncode(abs, "/") + "']",
                                         ""};
        if (startDetached(gdbus, args, [folder](int code) {
                if (code != 0) (void)openFolder(folder);
            }))
            return ok();
    }
    return openFolder(folder);
}

bool nativeDialogsAvailable() { return haveDisplay() && findDialogTool().kind != DialogTool::None; }

Result<std::optional<std::vector<std::string>>> nativeOpenDialog(const Context& ctx, const std::string& title,
                                                                 const std::string& label,
                                                                 const std::vector<std::string>& exts,
                                                                 bool multiple, const std::string& startDir) {
    using Paths = std::optional<std::vector<std::string>>;
    if (!haveDisplay()) return fail(Error("no graphical display for a file dialog"));
    FoundTool tool = findDialogTool();
    std::string dir = isFolder(startDir) ? absoluteClean(startDir) : "";

    std::vector<std::string> args;
    std::string sep = "\n";
    if (tool.kind == DialogTool::Zenity) {
        args = {"--file-selection", "--title=" + title, "--file-filter=" + zenityFilter(label, exts),
                "--file-filter=All files | *"};
        if (multiple) {
            sep = kZenitySeparator;
            args.push_back("--multiple");
            args.push_back("--separator=" + sep);
        }
        // The trailing slash makes zenity open the folder instead of selecting it.
        if (!dir.empty()) args.push_back("--filename=" + (dir == "/" ? dir : dir + "/"));
    } else if (tool.kind == DialogTool::KDialog) {
        // ":label" lets KDE pick the start folder (the last one used for this label).
        args = {"--title", title, "--getopenfilename", dir.empty() ? ":trimora-open" : dir,
                kdialogFilter(label, exts)};
        if (multiple) {
            args.push_back("--multiple");
            args.push_back("--separate-output");
        }
    } else {
        return fail(Error("no file dialog program found (zenity or kdialog)"));
    }

    auto run = runDialogTool(ctx, tool.path, args);
    if (!run) return fail(run.error());
    auto out = dialogOutput(tool.path, *run);
    if (!out) return fail(out.error());
    if (!*out) return Paths();
    // One chosen file is the whole output, whatever characters its name holds.
    auto paths = multiple ? splitPaths(**out, sep) : splitPaths(**out, std::string_view("\0", 1));
    if (paths.empty()) return Paths();
    return Paths(std::move(paths));
}

Result<std::string> nativeSaveDialog(const Context& ctx, const std::string& title, const std::string& suggested) {
    if (!haveDisplay()) return fail(Error("no graphical display for a file dialog"));
    FoundTool tool = findDialogTool();

    fs::path sp = fsPath(suggested);
    std::string name = pathText(sp.filename());
    std::string dir = pathText(sp.parent_path());
    std::string ext;
    if (auto dot = name.rfind('.'); dot != std::string::npos) ext = name.substr(dot + 1);
    std::string start = isFolder(dir) ? pathText(fsPath(absoluteClean(dir)) / fsPath(name)) : name;

    std::vector<std::string> args;
    if (tool.kind == DialogTool::Zenity) {
        args = {"--file-selection", "--save", "--title=" + title};
        if (!ext.empty()) args.push_back("--file-filter=" + zenityFilter(saveFilterLabel(ext), {ext}));
        args.push_back("--file-filter=All files | *");
        if (!start.empty()) args.push_back("--filename=" + start);
    } else if (tool.kind == DialogTool::KDialog) {
        std::string filter = ext.empty() ? "*|All files" : "*." + ext + "|" + saveFilterLabel(ext) + "\n*|All files";
        args = {"--title", title, "--getsavefilename", start.empty() ? ":trimora-save" : start, filter};
    } else {
        return fail(Error("no file dialog program found (zenity or kdialog)"));
    }

    auto run = runDialogTool(ctx, tool.path, args);
    if (!run) return fail(run.error());
    auto out = dialogOutput(tool.path, *run);
    if (!out) return fail(out.error());
    if (!*out) return std::string();
    auto lines = splitPaths(**out, std::string_view("\0", 1));
    if (lines.empty()) return std::string();
    std::string chosen = lines.front();
    // As the Windows dialog does with its default extension: a name typed without one gets it.
    if (std::string chosenName = pathText(fsPath(chosen).filename());
        !ext.empty() && !chosenName.empty() && chosenName.find('.') == std::string::npos)
        chosen += "." + ext;
    return chosen;
}

}  // namespace platform
