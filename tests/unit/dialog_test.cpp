// The desktop helpers (file dialogs, file manager, browser) against fake programs placed
// on PATH that record their arguments and answer as told.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/platform.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// What a fake program does, which `fake` turns into a shell script. The script records its
// arguments, runs `first`, writes `err`, then either hangs or writes `out` and exits. A hanging
// fake therefore never gets to its output or exit code.
struct Fake {
    std::string out;    // written to standard output as given
    int exitCode = 0;
    std::string err;    // one line on standard error
    bool hang = false;  // sleeps until killed
    std::string first;  // a shell line run before anything else
};
Fake prints(std::string out, int code = 0) { return Fake{std::move(out), code, "", false, ""}; }
Fake exits(int code, std::string err = "") { return Fake{"", code, std::move(err), false, ""}; }
Fake hangs() { return Fake{"", 0, "", true, ""}; }

// Each test gets its own temporary folder, with the fakes in `bin` and their records beside it as
// name.args and name.pid. The environment is changed for the whole process, so it has to be put
// back after each test.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only variables that were set are saved. `TearDown` clears all three names first, so one
        // that was unset before ends up unset again.
        for (auto n : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"})
            if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
        bin = tmp.path() + "/bin";
        fs::create_directories(bin);
        // PATH is replaced and not extended, so an installed zenity or browser can't be picked up
        // by accident.
        setenv("PATH", bin.c_str(), 1);
        // The display need not exist, because the fakes never open one.
        setenv("DISPLAY", ":42", 1);
        unsetenv("WAYLAND_DISPLAY");
        // The accent and the space show whether paths survive as single arguments and get encoded
        // in URIs.
        media = tmp.path() + "/média folder";
        fs::create_directories(media);
    }
    void TearDown() override {
        for (auto n : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(n);
        for (auto& [n, v] : saved) setenv(n.c_str(), v.c_str(), 1);
    }

    // A shell script using only builtins and absolute programs, since PATH holds only fakes.
    void fake(const std::string& name, const Fake& f) {
        // This path is put between single quotes in the script, so neither it nor the fake's name
        // may contain one.
        std::string rec = tmp.path() + "/" + name;
        if (!f.out.empty()) writeFile(rec + ".out", f.out);
        // The arguments are stored with a NUL after each, so newlines and empty arguments survive.
        // They go to a temporary name that is then moved into place: `argsOf` waits for the final
        // name to appear and must not read a half-written file. The pid is written earlier, so it
        // is there once the arguments are.
        std::string s = "#!/bin/sh\n"
                        "echo $$ > '" + rec + ".pid'\n"
                        "for a in \"$@\"; do printf '%s\\000' \"$a\"; done > '" + rec + ".args.tmp'\n"
                        "/bin/mv '" + rec + ".args.tmp' '" + rec + ".args'\n" + f.first + "\n";
        // Goes into the script inside single quotes, so the text must not contain one.
        if (!f.err.empty()) s += "printf '%s\\n' '" + f.err + "' >&2\n";
        // With exec the sleep takes over the shell's process, so the recorded pid is the one that
        // hangs and killing it leaves no child behind.
        if (f.hang) s += "exec /bin/sleep 60\n";
        // Printing from a file spares the output any shell quoting, whatever quotes or line breaks
        // it holds.
        if (!f.out.empty()) s += "/bin/cat '" + rec + ".out'\n";
        s += "exit " + std::to_string(f.exitCode) + "\n";
        writeFile(bin + "/" + name, s);
        fs::permissions(bin + "/" + name, fs::perms::owner_all);
    }

    // The arguments a fake was run with; nullopt if it was not run within `wait`.
    std::optional<std::vector<std::string>> argsOf(const std::string& name, std::chrono::milliseconds wait = 0ms) {
        std::string p = tmp.path() + "/" + name + ".args";
        auto until = std::chrono::steady_clock::now() + wait;
        while (!fs::exists(p)) {
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        // The length is given because a view made from the bare literal would stop at the NUL and
        // be empty.
        auto parts = split(readFile(p), std::string_view("\0", 1));
        parts.pop_back();  // after the last terminator
        return parts;
    }

    TempDir tmp;
    std::string bin, media;
    // Name and value of each variable that was set before the test.
    std::vector<std::pair<std::string, std::string>> saved;
};

using Paths = std::optional<std::vector<std::string>>;

// True once this process has no living child (zombies not yet collected count as ended).
bool waitNoChildren(std::chrono::milliseconds limit = 20s) {
    std::string me = std::to_string(getpid());
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool any = false;
        for (auto& e : fs::directory_iterator("/proc")) {
            std::string stat = readFile(e.path().string() + "/stat");
            // The program name stands in parentheses and may itself contain spaces or a
            // parenthesis, so fields are counted from the last one. After it come the state and
            // then the parent's pid.
            auto close = stat.rfind(')');
            // Entries that yield no such line are skipped, for instance a process that ended
            // during the scan.
            if (close == std::string::npos) continue;
            auto f = split(stat.substr(close + 2), " ");
            if (f.size() > 1 && f[1] == me && f[0] != "Z") any = true;
        }
        if (!any) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Each letter becomes a class of both cases so that names like A.MP4 match too, while digits stay:
// m2ts gives *.[mM]2[tT][sS]. The order has to follow `kVideoExts`, as the whole argument is
// compared as one string.
const char* kVideoZenityFilter =
    "--file-filter=Video files | *.[mM][pP]4 *.[mM]4[vV] *.[mM][oO][vV] *.[mM][kK][vV] *.[wW][eE][bB][mM] "
    "*.[aA][vV][iI] *.[wW][mM][vV] *.[aA][sS][fF] *.[fF][lL][vV] *.[mM][pP][gG] *.[mM][pP][eE][gG] *.[vV][oO][bB] "
    "*.[tT][sS] *.[mM][tT][sS] *.[mM]2[tT][sS] *.3[gG][pP] *.[mM][xX][fF] *.[oO][gG][vV] *.[dD][vV]";

const std::vector<std::string> kVideoExts{"mp4", "m4v", "mov", "mkv",  "webm", "avi", "wmv", "asf", "flv", "mpg",
                                          "mpeg", "vob", "ts", "mts", "m2ts", "3gp", "mxf", "ogv", "dv"};

TEST_F(DesktopTest, ZenityOpenSeveralFiles) {
    // Names with a newline, a quote and non-ASCII letters; CR LF line end.
    fake("zenity", prints("/v/été 1.mp4///v/two\nlines \"q\".MKV\r\n"));
    auto r = platform::nativeOpenDialog(Context::background(), "Add videos", "Video files", kVideoExts, true, media);
    ASSERT_TRUE(r) << r.error().message();
    // The output is split at "//", so the three slashes are one separator and the root slash of
    // the second path. Only the line end after the last path is trimmed; the newline inside the
    // second name stays.
    EXPECT_EQ(*r, Paths({"/v/été 1.mp4", "/v/two\nlines \"q\".MKV"}));
    // The dialog call returns after the program has answered, so the record exists without
    // waiting. The slash at the end of the start folder makes zenity open that folder instead of
    // selecting it in its parent.
    EXPECT_EQ(*argsOf("zenity"), (std::vector<std::string>{"--file-selection", "--title=Add videos", kVideoZenityFilter,
                                                          "--file-filter=All files | *", "--multiple",
                                                          "--separator=//", "--filename=" + media + "/"}));
}

TEST_F(DesktopTest, ZenityOpenOneFile) {
    struct Case {
        const char* name;
        std::string dir;
        Fake answer;
        // Empty when the user cancelled, which is a successful result and not an error.
        Paths want;
        std::vector<std::string> tailArgs;
    };
    // When one file is asked for, no separator is passed and the output is not split, so a name
    // containing "//" stays whole. The start folder is passed on only if it is an existing
    // directory; the third case points at the fake script itself, which is a file.
    std::vector<Case> cases{
        {"whole output is the one path", media, prints("/s/Ünï – subs // x.srt\r\n"), Paths({"/s/Ünï – subs // x.srt"}),
         {"--filename=" + media + "/"}},
        {"missing start folder is left to the system", tmp.path() + "/nope", prints("/s/a.srt\n"),
         Paths({"/s/a.srt"}), {}},
        {"a file is no start folder", tmp.path() + "/bin/zenity", prints("/s/a.srt"), Paths({"/s/a.srt"}), {}},
        {"cancel", "", exits(1), std::nullopt, {}},
        {"success without a path", "", exits(0), std::nullopt, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake("zenity", c.answer);
        auto r = platform::nativeOpenDialog(Context::background(), "Load captions", "Subtitle files", {"srt"}, false,
                                            c.dir);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
        std::vector<std::string> want{"--file-selection", "--title=Load captions",
                                      "--file-filter=Subtitle files | *.[sS][rR][tT]", "--file-filter=All files | *"};
        want.insert(want.end(), c.tailArgs.begin(), c.tailArgs.end());
        EXPECT_EQ(*argsOf("zenity"), want);
    }
}

TEST_F(DesktopTest, DialogFailures) {
    struct Case {
        const char* name;
        Fake answer;
        std::string error;
    };
    // Exit status 1 counts as a cancel only when nothing was printed. The line from standard error
    // is added after the status when there is one, and opening and saving report failures alike.
    std::vector<Case> cases{
        {"exit status with its last error line", exits(5, "Gtk-WARNING: cannot open display"),
         "zenity failed with exit status 5: Gtk-WARNING: cannot open display"},
        {"exit 1 with output is no cancel", prints("/half", 1), "zenity failed with exit status 1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake("zenity", c.answer);
        auto r = platform::nativeOpenDialog(Context::background(), "Add videos", "Video files", {"mp4"}, true, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        auto s = platform::nativeSaveDialog(Context::background(), "Export as", "/x/a.mp4");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
    }
}

TEST_F(DesktopTest, AvailabilityNeedsToolAndDisplay) {
    // No fake has been written yet, so PATH leads to an empty folder.
    EXPECT_FALSE(platform::nativeDialogsAvailable());
    auto r = platform::nativeOpenDialog(Context::background(), "Add videos", "Video files", {"mp4"}, true, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no file dialog program found (zenity or kdialog)");

    fake("kdialog", exits(0));
    EXPECT_TRUE(platform::nativeDialogsAvailable());
    // Either display variable is enough, but a tool without any display is not.
    unsetenv("DISPLAY");
    EXPECT_FALSE(platform::nativeDialogsAvailable());
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_TRUE(platform::nativeDialogsAvailable());
    unsetenv("WAYLAND_DISPLAY");
    auto s = platform::nativeSaveDialog(Context::background(), "Export as", "/x/a.mp4");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "no graphical display for a file dialog");
    // The missing display is noticed before a program is started.
    EXPECT_FALSE(argsOf("kdialog"));
}

TEST_F(DesktopTest, KDialogWhenZenityIsMissing) {
    fake("kdialog", prints("/v/a b.mp4\r\n/v/ç.mkv\r\n"));
    auto r = platform::nativeOpenDialog(Context::background(), "Add videos", "Video files", {"mp4", "mkv"}, true,
                                        media);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Paths({"/v/a b.mp4", "/v/ç.mkv"}));
    // KDialog takes the start folder as a plain argument and one filter text with a line per
    // choice. It prints one path per line, so here line ends do separate the files.
    EXPECT_EQ(*argsOf("kdialog"),
              (std::vector<std::string>{"--title", "Add videos", "--getopenfilename", media,
                                        "*.mp4 *.mkv|Video files\n*|All files", "--multiple", "--separate-output"}));

    fake("kdialog", prints("/out/clip.gif\n"));
    auto s = platform::nativeSaveDialog(Context::background(), "Export as", media + "/clip.gif");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, "/out/clip.gif");
    EXPECT_EQ(*argsOf("kdialog"), (std::vector<std::string>{"--title", "Export as", "--getsavefilename",
                                                           media + "/clip.gif", "*.gif|GIF video\n*|All files"}));

    // Zenity wins when both exist.
    fake("zenity", exits(1));
    // The record from the save above has to go, or the last check would find it and fail.
    fs::remove(tmp.path() + "/kdialog.args");
    // The fake exits with 1 and no output, a cancel, so the result is a success without a path.
    ASSERT_TRUE(platform::nativeOpenDialog(Context::background(), "t", "l", {"mp4"}, false, ""));
    EXPECT_TRUE(argsOf("zenity"));
    EXPECT_FALSE(argsOf("kdialog"));
}

TEST_F(DesktopTest, ZenitySave) {
    struct Case {
        const char* name;
        std::string suggested;
        Fake answer;
        // An empty path stands for a cancelled dialog.
        std::string want;
        // The arguments expected after the title, in order.
        std::vector<std::string> filterAndName;
    };
    // The suggested name decides the filter and completes a typed name: "/o/typed" becomes
    // "/o/typed.mp4", whereas "/o/x.mkv" keeps its own extension. If the suggested folder does not
    // exist, only the file name is passed, and an empty suggestion passes no name at all.
    std::vector<Case> cases{
        {"gif: its own filter and the proposed name in the folder", media + "/clip.gif", prints("/o/chosen.gif\r\n"),
         "/o/chosen.gif", {"--file-filter=GIF video | *.[gG][iI][fF]", "--file-filter=All files | *",
                           "--filename=" + media + "/clip.gif"}},
        {"a name typed without extension gets the suggested one", media + "/clip.mp4", prints("/o/typed\n"),
         "/o/typed.mp4", {"--file-filter=MP4 video | *.[mM][pP]4", "--file-filter=All files | *",
                          "--filename=" + media + "/clip.mp4"}},
        {"a typed extension stays", media + "/clip.mp4", prints("/o/x.mkv\n"), "/o/x.mkv",
         {"--file-filter=MP4 video | *.[mM][pP]4", "--file-filter=All files | *", "--filename=" + media + "/clip.mp4"}},
        {"no extension: all files only", media + "/output", prints("/o/output\n"), "/o/output",
         {"--file-filter=All files | *", "--filename=" + media + "/output"}},
        {"missing folder: the name alone", tmp.path() + "/gone/a.mov", exits(1), "",
         {"--file-filter=MOV video | *.[mM][oO][vV]", "--file-filter=All files | *", "--filename=a.mov"}},
        {"nothing suggested", "", exits(1), "", {"--file-filter=All files | *"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake("zenity", c.answer);
        auto r = platform::nativeSaveDialog(Context::background(), "Export as", c.suggested);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
        std::vector<std::string> want{"--file-selection", "--save", "--title=Export as"};
        want.insert(want.end(), c.filterAndName.begin(), c.filterAndName.end());
        EXPECT_EQ(*argsOf("zenity"), want);
    }
}

TEST_F(DesktopTest, DialogEndsWithItsContext) {
    fake("zenity", hangs());
    Context ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        // Waits until the dialog program has started, so the cancel reaches a running one. The
        // result is ignored on purpose: cancelling in either case keeps the test from hanging.
        argsOf("zenity", 5000ms);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = platform::nativeOpenDialog(ctx, "Add videos", "Video files", {"mp4"}, true, "");
    // Joined before any assertion, since an ASSERT that returns past a joinable thread would end
    // the whole test program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().canceled()) << r.error().message();
    // Far below the 60 seconds the fake would sleep if it were not killed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    int pid = std::stoi(readFile(tmp.path() + "/zenity.pid"));
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // would still count, so this also shows that it was collected.
    EXPECT_NE(::kill(pid, 0), 0) << "the dialog program still runs";

    // An already ended context starts nothing.
    fs::remove(tmp.path() + "/zenity.args");
    auto again = platform::nativeSaveDialog(ctx, "Export as", "/x/a.mp4");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().canceled());
    EXPECT_FALSE(argsOf("zenity"));
}

TEST_F(DesktopTest, HelperLeavingAProcessBehind) {
    // The straggler keeps both pipes open long after the helper has answered.
    Fake f = prints("/v/a.mp4\n");
    f.err = "warning";
    // Runs in the background and inherits the output pipes, so reading them to their end would
    // take eight seconds.
    f.first = "/bin/sleep 8 &";
    fake("zenity", f);
    auto start = std::chrono::steady_clock::now();
    auto r = platform::nativeOpenDialog(Context::background(), "Add videos", "Video files", {"mp4"}, false, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Paths({"/v/a.mp4"}));
    // Six seconds lie below the straggler's eight, so passing shows that the answer did not wait
    // for the pipes to close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST_F(DesktopTest, RevealThroughFileManagerService) {
    // The quote, space and percent sign each need encoding in the file URI.
    std::string file = media + "/it's 100%.mp4";
    writeFile(file, "x");
    fake("gdbus", exits(0));
    fake("xdg-open", exits(0));
    ASSERT_TRUE(platform::revealInFileManager(file));
    // Revealing a file does not wait for the helper to finish, so its record may take a moment to
    // appear.
    auto args = argsOf("gdbus", 5000ms);
    ASSERT_TRUE(args);
    // The URI stands inside a quoted list, so an unencoded quote would end the text early: the
    // quote becomes %27 and the percent sign %25. The empty last argument belongs to the call and
    // must not be dropped.
    EXPECT_EQ(*args, (std::vector<std::string>{"call", "--session", "--timeout", "30", "--dest", "org.freedesktop.FileManager1",
                                               "--object-path", "/org/freedesktop/FileManager1", "--method",
                                               "org.freedesktop.FileManager1.ShowItems",
                                               "['file://" + tmp.path() + "/m%C3%A9dia%20folder/it%27s%20100%25.mp4']",
                                               ""}));
    // Barrier: every helper started so far has ended (so it has written what it records).
    ASSERT_TRUE(waitNoChildren());
    EXPECT_FALSE(argsOf("xdg-open")) << "the folder was opened although the file manager answered";
}

TEST_F(DesktopTest, RevealFallsBackToTheFolder) {
    std::string file = media + "/a.mp4";
    writeFile(file, "x");
    // The service does not answer: the folder opens after the call fails.
    fake("gdbus", exits(1, "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"));
    fake("xdg-open", exits(0));
    ASSERT_TRUE(platform::revealInFileManager(file));
    auto args = argsOf("xdg-open", 5000ms);
    ASSERT_TRUE(args);
    // The folder is passed, not the file, because xdg-open would open the video itself.
    EXPECT_EQ(*args, std::vector<std::string>{media});

    // No gdbus at all; a relative path is taken from the working folder.
    fs::remove(bin + "/gdbus");
    // Without this the next wait would find the old record and return at once.
    fs::remove(tmp.path() + "/xdg-open.args");
    auto cwd = fs::current_path();
    fs::current_path(media);
    auto st = platform::revealInFileManager("a.mp4");
    // The working folder belongs to the whole process, so it is restored before the assertion that
    // could leave the test.
    fs::current_path(cwd);
    ASSERT_TRUE(st);
    EXPECT_EQ(argsOf("xdg-open", 5000ms), std::vector<std::string>{media});

    fs::remove(bin + "/xdg-open");
    // With neither program left, the failure is reported by the call itself.
    EXPECT_FALSE(platform::revealInFileManager(file));
}

TEST_F(DesktopTest, BrowserChoice) {
    const std::string url = "http://127.0.0.1:4567/?t=abc";
    const std::vector<std::string> appArgs{"--app=" + url, "--window-size=1440,920"};
    // `installed` lists the fakes placed on PATH, and `started` names the one that must run, with
    // exactly `args`.
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        bool useDefault;
        std::string started;
        std::vector<std::string> args;
    };
    // The order of preference is Edge, Chrome, chromium, then chromium-browser, each opened as an
    // app window. xdg-open gets just the address, either as the last resort or when the default
    // browser is asked for.
    std::vector<Case> cases{
        {"edge first", {"microsoft-edge", "google-chrome", "chromium", "xdg-open"}, false, "microsoft-edge", appArgs},
        {"chrome before chromium", {"google-chrome", "chromium", "xdg-open"}, false, "google-chrome", appArgs},
        {"chromium-browser last", {"chromium-browser", "xdg-open"}, false, "chromium-browser", appArgs},
        {"none: the default browser", {"xdg-open"}, false, "xdg-open", {url}},
        {"default-browser skips the app window", {"google-chrome", "xdg-open"}, true, "xdg-open", {url}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Programs and argument records of the previous case must go, or an old browser could be
        // chosen or an old record taken for a new start.
        for (auto& e : fs::directory_iterator(bin)) fs::remove(e.path());
        for (auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().extension() == ".args") fs::remove(e.path());
        for (auto& n : c.installed) fake(n, exits(0));
        ASSERT_TRUE(platform::openBrowser(url, c.useDefault));
        // Compared as an optional, so a program that never ran shows up as a mismatch instead of
        // an empty value being read.
        EXPECT_EQ(argsOf(c.started, 5000ms), c.args);
        // Whatever openBrowser started, it started before returning; all of it has ended now.
        ASSERT_TRUE(waitNoChildren());
        for (auto& n : c.installed) {
            if (n == c.started) continue;
            EXPECT_FALSE(argsOf(n)) << n << " was started too";
        }
    }

    for (auto& e : fs::directory_iterator(bin)) fs::remove(e.path());
    auto none = platform::openBrowser(url, false);
    ASSERT_FALSE(none);
    // With nothing on PATH the error names the last program tried.
    EXPECT_EQ(none.error().message(), "xdg-open is not installed");
}

}  // namespace
