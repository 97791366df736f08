// The server spine end to end: banner, address block, guard, routing, exits.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

// Each test starts the server program as a process of its own and judges it from outside: by its
// stdout and stderr, its HTTP answers and its exit code. Nothing is shared between tests, so each
// one picks the options it needs and first checks that the process started, or waits for it to
// exit. Tests that need access take the token, key and cookie value from the process object, and
// authHeaders() supplies the headers that get a request past the guard. The signal and Enter tests
// depend on order: the process must be seen running or waiting before it is told to stop.
TEST(Spine, BannerAndAddressBlock) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();
    std::string out = p.stdoutText();
    // Position 0 makes the banner the very first output; anything printed ahead of it fails here.
    // The address block below may stand anywhere in stdout.
    EXPECT_EQ(out.find("Trimora 1.0.0 - simple ffmpeg video cutter\n\n"), 0u) << out;
    EXPECT_NE(out.find("Editor address (open this if no window appears):\n  http://127.0.0.1:" + std::to_string(p.port()) +
                       "/?t=" + p.token() + "\n\nClose the editor window or this console to quit.\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(p.token().size(), 32u);
}

// Both tool paths point at nothing, so the warning must appear while /api/info still answers with
// 200.
TEST(Spine, MissingToolsPrintWarningBlockAndStillServe) {
    TrimoraProcess p({.args = {"--ffmpeg", "/nonexistent/ffmpeg", "--ffprobe", "/nonexistent/ffprobe"}});
    ASSERT_TRUE(p.started());
    std::string out = p.stdoutText();
    EXPECT_NE(out.find("WARNING: ffmpeg/ffprobe not found.\n  Put ffmpeg and ffprobe in the same folder as this program\n"
                       "  (or on your PATH). Windows builds: "),
              std::string::npos)
        << out;
    auto info = p.get("/api/info");
    ASSERT_EQ(info.status, 200);
    auto j = nlohmann::json::parse(info.body);
    // The count pins the whole reply: adding or dropping a field of /api/info means changing this
    // number too.
    EXPECT_EQ(j.size(), 17u);
    // The output types and dithering methods the export accepts, so the page offers no others.
    EXPECT_EQ(j["smartExts"], nlohmann::json({"mp4", "mkv", "mov"}));
    EXPECT_EQ(j["gifDithers"], nlohmann::json({"sierra2_4a", "bayer", "none"}));
    // The path given on the command line does not exist, so it is reported as empty and not echoed
    // back.
    EXPECT_EQ(j["ffmpeg"], "");
    EXPECT_EQ(j["ffmpegOK"], false);
    EXPECT_EQ(j["codecsReady"], false);
    EXPECT_TRUE(j["codecs"].is_null());
    EXPECT_EQ(j["captionsOK"], false);
}

TEST(Spine, TokenExchangeSetsCookieAndRedirects) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    HttpRequest r;
    r.target = "/?t=" + p.token();
    // Sent without authHeaders(), so the token in the address is all that lets this request in.
    // The 302 itself has to be seen, because the Location and Set-Cookie headers checked below
    // belong to it.
    auto res = p.client().send(r);
    EXPECT_EQ(res.status, 302);
    // The same key every time the token is exchanged; it never travels in the cookie.
    EXPECT_EQ(res.header("location"), "/#k=" + p.key());
    EXPECT_EQ(p.key().size(), 32u);
    // npos means no character outside the set was found, so the key is lowercase hex throughout.
    EXPECT_EQ(p.key().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(p.key(), p.token());
    std::string cookie = res.header("set-cookie");
    EXPECT_EQ(cookie, "trimora_" + std::to_string(p.port()) + "=" + p.cookieValue() + "; Path=/; HttpOnly; SameSite=Lax");
    // The cookie holds a secret of its own: browsers send it to every port of the host.
    EXPECT_EQ(p.cookieValue().size(), 32u);
    EXPECT_NE(p.cookieValue(), p.token());
    EXPECT_NE(p.cookieValue(), p.key());

    // The same path gets 403 without a cookie in RefusalsAndRouting; here it has to deliver the
    // page.
    auto page = p.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("cache-control"), "no-cache");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
}

TEST(Spine, RefusalsAndRouting) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto c = p.client();
    struct Case {
        // An empty body means that the text and its headers are not compared for that case, only
        // the status.
        const char* name;
        HttpRequest req;
        bool withCookie;
        int status;
        std::string body;
    };
    auto mk = [](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> h = {}) {
        HttpRequest r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.headers = std::move(h);
        return r;
    };
    std::string port = std::to_string(p.port());
    std::vector<Case> cases = {
        {"no cookie", mk("GET", "/"), false, 403, ""},
        {"no cookie for app.js", mk("GET", "/app.js"), false, 403, ""},
        {"foreign host", mk("GET", "/", {{"Host", "evil.example:" + port}}), true, 403, "forbidden host\n"},
        {"host without port", mk("GET", "/api/info", {{"Host", "localhost"}}), true, 403, "forbidden host\n"},
        {"localhost passes", mk("GET", "/api/info", {{"Host", "localhost:" + port}}), true, 200, ""},
        {"foreign origin", mk("POST", "/api/session", {{"Origin", "http://evil.example"}}), true, 403, "forbidden origin\n"},
        {"null origin", mk("POST", "/api/session", {{"Origin", "null"}}), true, 403, "forbidden origin\n"},
        {"missing static", mk("GET", "/nope.js"), true, 404, "404 page not found\n"},
        {"GET of a POST route falls to static", mk("GET", "/api/export"), true, 404, "404 page not found\n"},
        {"POST of a GET route", mk("POST", "/api/info"), true, 405, "Method Not Allowed\n"},
        {"DELETE of a static path", mk("DELETE", "/index.html"), true, 405, "Method Not Allowed\n"},
    };
    // The cases are taken by non-const reference because the access headers are appended to the
    // stored request. A case's own Host or Origin is already in the list by then and stays ahead
    // of them.
    for (auto& k : cases) {
        if (k.withCookie)
            for (auto& h : p.authHeaders()) k.req.headers.push_back(h);
        auto res = c.send(k.req);
        EXPECT_EQ(res.status, k.status) << k.name;
        if (!k.body.empty()) {
            EXPECT_EQ(res.body, k.body) << k.name;
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << k.name;
            EXPECT_EQ(res.header("x-content-type-options"), "nosniff") << k.name;
        }
        // Only the presence of Allow is checked for every 405; its exact value is compared for
        // /api/info at the end of the test.
        if (k.status == 405) {
            EXPECT_FALSE(res.header("allow").empty()) << k.name;
        }
    }
    // A visitor without a cookie gets an HTML page, unlike the plain-text refusals above. Its
    // length is pinned, so any edit to that page's text that changes its size must change 238 as
    // well.
    auto expired = c.send(mk("GET", "/"));
    EXPECT_EQ(expired.body.size(), 238u);
    EXPECT_EQ(expired.header("content-type"), "text/html; charset=utf-8");

    // HEAD is served by the GET route: same status, no body. That is why the Allow header below
    // lists both methods.
    auto head = p.request(mk("HEAD", "/api/info"));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    auto allow = p.request(mk("POST", "/api/info"));
    EXPECT_EQ(allow.header("allow"), "GET, HEAD");
}

// Neither run gets as far as serving, so waitForAddress is off and the exit code is what ends the
// wait: 0 for help, 2 for a bad option. The usage text goes to stderr in both, and the error names
// the option with one dash although two were typed.
TEST(Spine, HelpAndBadOptions) {
    TrimoraProcess help({.args = {"-h"}, .waitForAddress = false});
    EXPECT_EQ(help.waitExit(kPatience), 0);
    EXPECT_NE(help.stderrText().find("Usage of trimora:"), std::string::npos);

    TrimoraProcess bad({.args = {"--bogus"}, .waitForAddress = false});
    EXPECT_EQ(bad.waitExit(kPatience), 2);
    EXPECT_NE(bad.stderrText().find("flag provided but not defined: -bogus\nUsage of trimora:"), std::string::npos);
}

TEST(Spine, TakenPortIsFatalAfterEnter) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialiser, so the kernel picks a free port and the test
    // cannot clash with a fixed one.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose. It is in network byte order, hence ntohs before it
    // goes into the address text.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // Stdin is left open so that the program can be seen waiting and the newline written below can
    // reach it.
    TrimoraProcess p({.args = {"--addr", addr}, .defaultAddr = false, .waitForAddress = false, .closeStdin = false});
    ASSERT_TRUE(p.waitForLog("Press Enter to close...", kPatience)) << p.stderrText();
    // No exit code within 300 ms means the process is still there. Without this step, a program
    // that quit at once with code 1 would pass the check after Enter.
    EXPECT_FALSE(p.waitExit(300ms)) << "must wait for Enter";
    p.writeStdin("\n");
    EXPECT_EQ(p.waitExit(kPatience), 1);
    EXPECT_NE(p.stderrText().find("\nERROR: Could not start the local web server: "), std::string::npos) << p.stderrText();
    close(fd);
}

TEST(Spine, InterruptShutsDownCleanly) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    // An open event-less keep-alive connection must not hold the exit up.
    auto c = p.client();
    p.signal(SIGINT);
    p.signal(SIGINT);  // a second Ctrl-C during shutdown must not kill it
    EXPECT_EQ(p.waitExit(kPatience), 0);
    EXPECT_NE(p.stderrText().find("shutting down (interrupted)"), std::string::npos);
    // The first full message must also be the last mention of "shutting down". A second line
    // caused by the second signal would move rfind past find and fail here.
    EXPECT_EQ(p.stderrText().find("shutting down (interrupted)"), p.stderrText().rfind("shutting down"));
}

TEST(Spine, AllInterfacesShowLoopbackAndSkipHostCheck) {
    TrimoraProcess p({.args = {"--addr", "0.0.0.0:0"}, .defaultAddr = false});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.host(), "127.0.0.1");
    HttpRequest r;
    r.target = "/api/info";
    r.headers = p.authHeaders();
    r.headers.emplace_back("Host", "anything.example");
    EXPECT_EQ(p.client().send(r).status, 200);
}

TEST(Spine, IPv6LoopbackAddressInBrackets) {
    TrimoraProcess p({.args = {"--addr", "[::1]:0"}, .defaultAddr = false});
    // A machine without IPv6 cannot bind ::1, so a failed start skips the test instead of failing
    // it, with stderr as the reason.
    if (!p.started()) GTEST_SKIP() << "no IPv6 loopback here: " << p.stderrText();
    EXPECT_EQ(p.host(), "[::1]");
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_NE(p.editorURL().find("http://[::1]:"), std::string::npos);
}
