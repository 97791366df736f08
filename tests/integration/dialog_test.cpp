// The native dialogs and "show in the file manager" through the real server, with fake
// zenity, gdbus and xdg-open first on its PATH recording what they were asked.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/trimora_process.hpp"
#include "util/strings.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A temporary folder with a bin of fake programs and, beside it, what they record under their own
// names: .pid, .args and, for prints(), the .out they echo. The tests create it before the server,
// so it is removed after the server has gone.
class Fakes {
public:
    Fakes() { fs::create_directories(bin()); }
    std::string bin() const { return dir.path() + "/bin"; }
    std::string rec(const std::string& name) const { return dir.path() + "/" + name; }

    // `body` runs after the pid and the arguments (NUL-terminated) are recorded; only
    // builtins and absolute programs, as PATH holds nothing but fakes.
    void add(const std::string& name, const std::string& body) const {
        // The arguments are written to a temporary and moved into place, so a test polling for
        // .args can't read half a list. The pid is written before that: once .args exists, .pid is
        // complete too.
        std::string r = rec(name);
        writeFile(bin() + "/" + name, "#!/bin/sh\n"
                                      "echo $$ > '" + r + ".pid'\n"
                                      "for a in \"$@\"; do printf '%s\\000' \"$a\"; done > '" + r + ".args.tmp'\n"
                                      "/bin/mv '" + r + ".args.tmp' '" + r + ".args'\n" + body + "\n");
        // The server runs the script as a program, which needs the execute permission.
        fs::permissions(bin() + "/" + name, fs::perms::owner_all);
    }
    // The text goes through a file and cat instead of into the script, so CR, quotes and non-ASCII
    // bytes come out unchanged. It may be called again while the server runs, to change the next
    // answer.
    void prints(const std::string& name, const std::string& out, int code = 0) const {
        writeFile(rec(name) + ".out", out);
        add(name, "/bin/cat '" + rec(name) + ".out'\nexit " + std::to_string(code));
    }

    // With no wait this looks once, and nullopt means that there is no record of a call. With a
    // wait it polls until the record appears or the time is up.
    std::optional<std::vector<std::string>> args(const std::string& name, std::chrono::milliseconds wait = 0ms) const {
        auto until = std::chrono::steady_clock::now() + wait;
        while (!fs::exists(rec(name) + ".args")) {
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        // The separator needs its explicit length: as a plain C string, "\0" would be empty.
        auto parts = split(readFile(rec(name) + ".args"), std::string_view("\0", 1));
        // Each argument ends with a NUL, so "a\0b\0" splits into "a", "b" and an empty rest, which
        // is dropped.
        parts.pop_back();
        return parts;
    }
    // A record outlives the call that made it. Unless it is removed first, a later args() can
    // return the earlier call's arguments at once instead of waiting for the new one.
    void forget(const std::string& name) const { fs::remove(rec(name) + ".args"); }

    LaunchOptions launch(bool display = true) const {
        LaunchOptions o;
        // The server's PATH holds nothing but the fakes, so the real ffmpeg and ffprobe have to be
        // given by absolute path.
        o.args = {"--ffmpeg", "/usr/bin/ffmpeg", "--ffprobe", "/usr/bin/ffprobe"};
        // The fakes open no window, so any display name will do. WAYLAND_DISPLAY is emptied so
        // that the session the tests run in can't stand in for the display the headless case takes
        // away.
        o.env = {{"PATH", bin()}, {"DISPLAY", display ? ":42" : ""}, {"WAYLAND_DISPLAY", ""}};
        return o;
    }

    TempDir dir;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Dialogs need both zenity and a display: the first server lacks the program, the second has both,
// and the third lacks the display.
TEST(NativeDialogs, InfoTellsWhetherTheyExist) {
    Fakes f;
    {
        TrimoraProcess p(f.launch());
        ASSERT_TRUE(p.started());
        EXPECT_EQ(json::parse(p.get("/api/info").body)["nativeDialogs"], false);
    }
    f.prints("zenity", "");
    TrimoraProcess p(f.launch());
    ASSERT_TRUE(p.started());
    EXPECT_EQ(json::parse(p.get("/api/info").body)["nativeDialogs"], true);
    TrimoraProcess headless(f.launch(false));
    ASSERT_TRUE(headless.started());
    EXPECT_EQ(json::parse(headless.get("/api/info").body)["nativeDialogs"], false);
}

TEST(NativeDialogs, OpenAndSave) {
    Fakes f;
    // No zenity exists yet when this server starts, so the dialogs must look for it on each
    // request, not once at startup.
    TrimoraProcess p(f.launch());
    ASSERT_TRUE(p.started());
    // The folder has to exist: a starting folder that doesn't is left out of zenity's arguments,
    // as the "/no/such" case shows.
    std::string start = p.home() + "/clips";
    fs::create_directories(start);

    struct Case {
        const char* name;
        std::string endpoint, body, out;
        // The exit status of the fake. Status 1 with no output stands for a cancelled dialog,
        // which is a normal reply with null or empty paths, not an error.
        int code;
        std::string reply;
        std::vector<std::string> argsHave, argsLack;
    };
    // zenity's answer separates paths with "//", and the next path starts with its own slash,
    // hence the three in a row: "/v/été.mp4", then "/v/日本 語.MKV" once the CR LF is gone. An
    // unknown kind is treated as video, and a save path without an extension gets the filter for
    // all files.
    std::vector<Case> cases{
        {"several videos, non-ASCII names, CR LF", "/api/dialog/open",
         R"({"dir":")" + start + R"(","kind":"video"})", "/v/été.mp4///v/日本 語.MKV\r\n", 0,
         R"({"supported":true,"paths":["/v/été.mp4","/v/日本 語.MKV"]})",
         {"--title=Add videos", "--multiple", "--filename=" + start + "/"}, {}},
        {"captions: one .srt file", "/api/dialog/open", R"({"kind":"captions"})", "/s/ünï.srt\n", 0,
         R"({"supported":true,"paths":["/s/ünï.srt"]})",
         {"--title=Load captions", "--file-filter=Subtitle files | *.[sS][rR][tT]"}, {"--multiple"}},
        {"unknown kind and a missing folder", "/api/dialog/open", R"({"kind":"audio","dir":"/no/such"})", "", 1,
         R"({"supported":true,"paths":null})", {"--title=Add videos", "--multiple"}, {"--filename=/no/such/"}},
        {"a body that is no JSON", "/api/dialog/open", "{oops", "", 1, R"({"supported":true,"paths":null})",
         {"--title=Add videos"}, {}},
        {"save a gif", "/api/dialog/save", R"({"path":")" + start + R"(/clip.gif"})", "/o/clip 2.gif\r\n", 0,
         R"({"supported":true,"path":"/o/clip 2.gif"})",
         {"--save", "--title=Export as", "--file-filter=GIF video | *.[gG][iI][fF]", "--filename=" + start + "/clip.gif"},
         {"--confirm-overwrite"}},
        {"save cancelled", "/api/dialog/save", R"({"path":"/x/out"})", "", 1, R"({"supported":true,"path":""})",
         {"--file-filter=All files | *"}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.prints("zenity", c.out, c.code);
        auto r = p.post(c.endpoint, c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body), json::parse(c.reply));
        // The reply depends on the fake's exit status, so the script has already replaced the
        // previous case's record; neither a wait nor forget() is needed.
        auto args = f.args("zenity");
        ASSERT_TRUE(args);
        for (auto& a : c.argsHave) EXPECT_TRUE(contains(*args, a)) << a;
        for (auto& a : c.argsLack) EXPECT_FALSE(contains(*args, a)) << a;
    }
}

TEST(NativeDialogs, FailureIsReportedAndLogged) {
    Fakes f;
    // Status 1 means cancelled, so the failure uses another one. The message is expected to join
    // that status with what the program wrote to stderr.
    f.add("zenity", "echo 'cannot open display: :42' >&2\nexit 3");
    TrimoraProcess p(f.launch());
    ASSERT_TRUE(p.started());
    const std::string why = "zenity failed with exit status 3: cannot open display: :42";

    auto r = p.post("/api/dialog/open", R"({"kind":"video"})");
    // Even then the status stays 200: the page learns from "supported" that it can't use the
    // native dialog, and from "error" why.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"supported", false}, {"error", why}}));
    EXPECT_TRUE(p.waitForLog("native open dialog failed: " + why, kPatience)) << p.stderrText();

    r = p.post("/api/dialog/save", R"({"path":"/x/a.mp4"})");
    EXPECT_EQ(json::parse(r.body), (json{{"supported", false}, {"error", why}}));
    EXPECT_TRUE(p.waitForLog("native save dialog failed: " + why, kPatience)) << p.stderrText();
}

TEST(NativeDialogs, OneAtATime) {
    Fakes f;
    std::string release = f.rec("release");
    // The fake dialog stays open until the test creates the release file, so the test decides how
    // long the first request is busy.
    f.add("zenity", "while [ ! -e '" + release + "' ]; do /bin/sleep 0.05; done\necho /v/a.mp4");
    TrimoraProcess p(f.launch());
    ASSERT_TRUE(p.started());

    auto first = std::async(std::launch::async, [&] { return p.post("/api/dialog/open", "{}"); });
    // The record proves that the first dialog is running. Without this wait, one of the requests
    // below could be served first and get the dialog itself.
    ASSERT_TRUE(f.args("zenity", 10s));
    // Open and save share one lock, so an open dialog must turn away both.
    for (const char* ep : {"/api/dialog/open", "/api/dialog/save"}) {
        auto busy = p.post(ep, "{}");
        EXPECT_EQ(busy.status, 409) << ep;
        EXPECT_EQ(json::parse(busy.body), (json{{"error", "a file dialog is already open"}}));
    }
    writeFile(release, "");
    auto r = first.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["paths"], json::array({"/v/a.mp4"}));

    f.forget("zenity");
    // The release file is still there, so this dialog answers at once. A 409 here would mean that
    // the first request had kept the lock.
    auto again = p.post("/api/dialog/save", R"({"path":"/x/a.mp4"})");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body)["path"], "/v/a.mp4");
}

TEST(NativeDialogs, ClosedWhenThePageGoesAway) {
    Fakes f;
    // exec lets sleep take over the shell's process, so the recorded pid is that of the dialog
    // itself and not of a parent that could end before it.
    f.add("zenity", "exec /bin/sleep 60");
    TrimoraProcess p(f.launch());
    ASSERT_TRUE(p.started());

    HttpRequest req;
    req.method = "POST";
    req.target = "/api/dialog/open";
    req.body = "{}";
    // After a second the client gives up on the request, which plays the part of the page being
    // closed while the dialog is still open.
    req.timeout = 1s;
    auto gone = std::async(std::launch::async, [&] { return p.request(req); });
    ASSERT_TRUE(f.args("zenity", 10s));
    gone.get();
    int pid = std::stoi(readFile(f.rec("zenity") + ".pid"));
    // Signal 0 sends nothing and just tells whether the process exists. One that has ended but was
    // not yet reaped still counts, so the loop waits for both.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(pid, 0), 0) << "the dialog outlived its request";

    // The lock goes with it, once the handler has reaped the dialog (a moment on a slow build).
    f.prints("zenity", "", 1);
    int status = 0;
    // Just 409 is tried again; another status ends the loop at once and has to be 200.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        status = p.post("/api/dialog/open", "{}").status;
        if (status != 409) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200);
}

TEST(Reveal, Replies) {
    Fakes f;
    // Output and exit status 0 play a file manager that accepted the call, so the server has no
    // reason to open the folder itself.
    f.prints("gdbus", "()\n");
    // Every folder opened is appended to a log, so a second opening cannot hide the first.
    f.add("xdg-open", "printf '%s\\n' \"$1\" >> '" + f.rec("opened") + "'");
    TrimoraProcess p(f.launch());
    ASSERT_TRUE(p.started());
    // The space and the accented letter are there for the URI, where both must be percent-encoded.
    std::string file = p.home() + "/out put/é.mp4";
    fs::create_directories(p.home() + "/out put");
    writeFile(file, "x");

    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string reply;
        // Empty when the request is refused, in which case gdbus must not be called at all.
        std::string uri;  // what the file manager is asked to show
    };
    // The URI stands in gdbus's text form for a list with one string. A space becomes %20, and é,
    // two bytes in UTF-8, becomes %C3%A9. The slashes stay.
    std::vector<Case> cases{
        {"not JSON", "nope", 400, R"({"error":"missing path"})", ""},
        {"no path", R"({"path":""})", 400, R"({"error":"missing path"})", ""},
        {"deleted file", R"({"path":")" + p.home() + R"(/gone.mp4"})", 404, R"({"error":"file not found"})", ""},
        {"a folder exists too", R"({"path":")" + p.home() + R"(/out put"})", 200, R"({"ok":true})",
         "['file://" + p.home() + "/out%20put']"},
        {"the file", json{{"path", file}}.dump(), 200, R"({"ok":true})",
         "['file://" + p.home() + "/out%20put/%C3%A9.mp4']"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = p.post("/api/reveal", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(json::parse(r.body), json::parse(c.reply));
        // The reply may arrive before gdbus has run, so an accepted request is given up to 5 s to
        // leave its record.
        auto args = f.args("gdbus", c.uri.empty() ? 0ms : 5000ms);
        if (c.uri.empty()) {
            EXPECT_FALSE(args);
            continue;
        }
        ASSERT_TRUE(args);
        // The checks below go by position, so the count is settled first; an added or dropped
        // argument would shift them.
        ASSERT_EQ(args->size(), 12u);
        EXPECT_EQ((*args)[2], "--timeout");  // gdbus gives up on a silent file manager itself
        EXPECT_EQ((*args)[9], "org.freedesktop.FileManager1.ShowItems");
        EXPECT_EQ((*args)[10], c.uri);
        // Otherwise the next accepted case would find this record and compare the wrong URI.
        f.forget("gdbus");
    }
    // The file manager answered each time, so no folder was opened. The barrier: a reveal the
    // file manager fails, whose folder opens after every earlier answer was handled.
    f.add("gdbus", "exit 1");
    // A folder of its own makes this opening distinct from those the earlier cases could have
    // caused.
    fs::create_directories(p.home() + "/last");
    writeFile(p.home() + "/last/x.mp4", "x");
    EXPECT_EQ(p.post("/api/reveal", json{{"path", p.home() + "/last/x.mp4"}}.dump()).status, 200);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         readFile(f.rec("opened")).empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    // The whole log is compared: a folder opened for an earlier case would have left a line before
    // this one.
    EXPECT_EQ(readFile(f.rec("opened")), p.home() + "/last\n") << "a folder was opened although the file manager answered";
}

TEST(Reveal, FallsBackToTheFolderAndReportsNoHelper) {
    Fakes f;
    f.add("gdbus", "exit 1");
    f.add("xdg-open", "exit 0");
    TrimoraProcess p(f.launch());
    ASSERT_TRUE(p.started());
    std::string file = p.home() + "/a.mp4";
    writeFile(file, "x");

    EXPECT_EQ(p.post("/api/reveal", json{{"path", file}}.dump()).status, 200);
    // xdg-open gets the folder that holds the file, and not the file, which it would open in a
    // player.
    EXPECT_EQ(f.args("xdg-open", 5s), std::vector<std::string>{p.home()});

    // The helpers vanish while the server runs, so it must notice this on the next request. With
    // neither of them left, the reply is an error naming the folder and the missing program.
    fs::remove(f.bin() + "/gdbus");
    fs::remove(f.bin() + "/xdg-open");
    auto r = p.post("/api/reveal", json{{"path", file}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "cannot show " + p.home() + ": xdg-open is not installed"}}));
}

}  // namespace
