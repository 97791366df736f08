// Hostile input against the real program: foreign hosts, stolen or forged credentials,
// cross-site posts, path traversal, slow and oversized requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/raw_conn.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HttpRequest mk(std::string method, std::string target, HeaderList headers = {}, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.timeout = 20s;
    return r;
}

const std::vector<std::string> kPostRoutes = {"/api/session",  "/api/dialog/open", "/api/dialog/save",
                                              "/api/reveal",   "/api/probe",       "/api/captions",
                                              "/api/proxy",    "/api/export",      "/api/job/cancel"};

}  // namespace

TEST(Security, ForeignHostsAreRefused) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string port = std::to_string(p.port());
    std::string other = std::to_string(p.port() == 65535 ? 1 : p.port() + 1);
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1.nip.io:" + port, "localhost.evil.example:" + port,
                             "evil.localhost:" + port, "127.0.0.1", "localhost", "[::1]", "127.0.0.1:" + other,
                             "localhost:" + other, "127.1:" + port, "0.0.0.0:" + port, "2130706433:" + port,
                             "LOCALHOST:" + port, "localhost.:" + port, "localhost:" + port + "@evil.example",
                             "127.0.0.1:0" + port, "", "127.0.0.1:" + port + ", evil.example"}) {
        SCOPED_TRACE("Host: " + host);
        for (auto& target : {std::string("/"), std::string("/api/info"), "/?t=" + p.token()}) {
            auto res = p.request(mk("GET", target, {{"Host", host}}));
            EXPECT_EQ(res.status, 403) << target;
            EXPECT_EQ(res.body, "forbidden host\n") << target;
            EXPECT_TRUE(res.header("set-cookie").empty()) << "a foreign host must never receive the token";
        }
    }
}

TEST(Security, MissingOrForgedCredentialsMeetTheExpiredPage) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    const std::string& tok = p.token();
    std::string name = "trimora_" + std::to_string(p.port());
    std::string otherName = "trimora_" + std::to_string(p.port() + 1);
    std::string flipped = tok;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    std::string upper = tok;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    bool hasLetter = upper != tok;

    struct Case {
        std::string name, target;
        HeaderList headers;
    };
    std::vector<Case> cases = {
        {"no cookie", "/api/info", {}},
        {"empty cookie", "/api/info", {{"Cookie", name + "="}}},
        {"wrong token", "/api/info", {{"Cookie", name + "=" + flipped}}},
        {"partial token", "/api/info", {{"Cookie", name + "=" + tok.substr(0, 16)}}},
        {"token plus one digit", "/api/info", {{"Cookie", name + "=" + tok + "0"}}},
        {"token under another port's name", "/api/info", {{"Cookie", otherName + "=" + tok}}},
        {"name in other case", "/api/info", {{"Cookie", "Trimora_" + std::to_string(p.port()) + "=" + tok}}},
        {"first cookie of the name counts", "/api/info", {{"Cookie", name + "=" + flipped + "; " + name + "=" + tok}}},
        {"token as a query on an API path", "/api/info?t=" + tok, {}},
        {"token on a static path", "/index.html?t=" + tok, {}},
        {"token one digit short", "/?t=" + tok.substr(1), {}},
        {"token one digit long", "/?t=" + tok + "a", {}},
        {"second t value", "/?t=x&t=" + tok, {}},
        {"events without cookie", "/api/events", {}},
        {"media without cookie", "/api/media/0123456789ab", {}},
    };
    if (hasLetter) cases.push_back({"token in upper case", "/?t=" + upper, {}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = p.client().send(mk("GET", c.target, c.headers));
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.body.size(), 238u);
        EXPECT_EQ(res.body.find(tok), std::string::npos);
        EXPECT_TRUE(res.header("set-cookie").empty());
    }
    // Every POST route is guarded the same way.
    for (auto& route : kPostRoutes) {
        auto res = p.client().send(mk("POST", route, {{"Cookie", name + "=" + flipped}}, "{}"));
        EXPECT_EQ(res.status, 403) << route;
        EXPECT_EQ(res.body.size(), 238u) << route;
    }
}

TEST(Security, CrossOriginPostsAreRefusedOnEveryRouteAndChangeNothing) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string port = std::to_string(p.port());
    const std::string doc = R"({"v":1,"kept":true})";
    ASSERT_EQ(p.post("/api/session", doc).status, 200);

    std::vector<std::string> origins = {"http://evil.example",
                                        "null",
                                        "http://127.0.0.1:" + std::to_string(p.port() + 1),
                                        "http://localhost:" + port,  // another name of this server is another origin
                                        "http://127.0.0.1:" + port + ".evil.example",
                                        "http://127.0.0.1"};
    for (auto& route : kPostRoutes) {
        for (auto& origin : origins) {
            SCOPED_TRACE(route + " from " + origin);
            std::string body = route == "/api/session" ? R"({"v":2,"stolen":true})" : R"({"id":"x","path":"/"})";
            auto res = p.request(mk("POST", route, {{"Origin", origin}}, body));
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, "forbidden origin\n");
        }
    }
    EXPECT_EQ(p.get("/api/session").body, doc);

    // The page's own origin still passes.
    auto own = p.request(mk("POST", "/api/job/cancel", {{"Origin", "http://127.0.0.1:" + port}}, "{}"));
    EXPECT_EQ(own.status, 200);
}

TEST(Security, PathTraversalNeverLeavesTheWebFiles) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("web"));
    writeFile(dir.file("web/index.html"), "<!doctype html><title>dev page</title>");
    writeFile(dir.file("secret.txt"), "TOP-SECRET-CONTENT");
    std::string secret = dir.file("secret.txt");

    // The built-in files and a development folder on disk are served by different code.
    TrimoraProcess embedded;
    LaunchOptions devRoot;
    devRoot.env = {{"TRIMORA_WEB_ROOT", dir.file("web")}};
    TrimoraProcess disk(devRoot);
    ASSERT_TRUE(embedded.started());
    ASSERT_TRUE(disk.started());
    ASSERT_NE(disk.get("/").body.find("dev page"), std::string::npos);

    std::vector<std::string> targets = {
        "/../secret.txt",
        "/../../../../../../etc/passwd",
        "/%2e%2e/secret.txt",
        "/%2E%2E/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt",
        "/..%5csecret.txt",
        "/%252e%252e/secret.txt",
        "/./../secret.txt",
        "/index.html/../../secret.txt",
        "/.%2e/secret.txt",
        "//etc/passwd",
        "/%2fetc/passwd",
        "/" + secret,
        "//" + secret.substr(1),
        "/%2f" + secret.substr(1),
        "/..%00/secret.txt",
        "/api/media/..%2f..%2fetc%2fpasswd",
        "/api/media/%2e%2e",
    };
    for (auto* p : {&embedded, &disk}) {
        for (auto& t : targets) {
            SCOPED_TRACE((p == &disk ? "disk: " : "embedded: ") + t);
            auto res = p->get(t);
            EXPECT_TRUE(res.status == 404 || res.status == 400 || res.status == 403) << res.status;
            EXPECT_EQ(res.body.find("TOP-SECRET"), std::string::npos);
            EXPECT_EQ(res.body.find("root:"), std::string::npos);
        }
    }
}

TEST(Security, SlowHeaderIsCutAtTenSecondsWithoutBlockingOthers) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string head = "GET /api/info HTTP/1.1\r\nHost: " + p.client().hostPort() + "\r\nCookie: " + p.cookieHeader() +
                       "\r\nX-Slow: ";
    constexpr int kSlow = 8;
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < kSlow; i++) {
        slow.push_back(std::make_unique<RawConn>(p.port()));
        ASSERT_TRUE(slow.back()->ok());
        ASSERT_TRUE(slow.back()->send(head));
    }
    auto t0 = Clock::now();

    // A byte every half second keeps every slow client "active" but never finishes its header.
    std::atomic<bool> stop{false};
    std::vector<Clock::duration> cutAfter(kSlow, Clock::duration::zero());
    std::thread trickle([&] {
        for (int k = 0; k < 40 && !stop; k++) {
            for (int i = 0; i < kSlow; i++)
                if (cutAfter[i] == Clock::duration::zero() && !slow[i]->send("a")) cutAfter[i] = Clock::now() - t0;
            std::this_thread::sleep_for(500ms);
        }
    });

    // Meanwhile everyone else is served at once.
    Clock::duration worst{};
    for (int i = 0; i < 40; i++) {
        auto s = Clock::now();
        auto res = p.get("/api/info");
        worst = std::max(worst, Clock::now() - s);
        EXPECT_EQ(res.status, 200);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(worst, 2s) << "a slow client held up others";

    for (int i = 0; i < kSlow; i++) {
        std::string got;
        EXPECT_TRUE(slow[i]->readUntilClosed(got, 15s)) << "slow client " << i << " was never cut";
        auto at = Clock::now() - t0;
        EXPECT_GE(at, 9s);
        EXPECT_LT(at, 14s);
        EXPECT_EQ(got.find("\"version\""), std::string::npos) << "the unfinished request must not be served";
    }
    stop = true;
    trickle.join();
}

TEST(Security, OversizedBodyIsCutAtTwentyMiBWithoutMemoryBlowUp) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    const std::string doc = R"({"before":true})";
    ASSERT_EQ(p.post("/api/session", doc).status, 200);
    long rssBefore = procStatusKiB(p.pid(), "VmRSS");
    ASSERT_GT(rssBefore, 0);

    constexpr size_t k25MiB = 25u << 20;
    struct Case {
        const char* name;
        std::string target, body;
        int status;
    };
    std::string longString = R"({"path":")" + std::string(k25MiB, 'a') + R"("})";
    std::string endsEarly = R"({"after":true})" + std::string(k25MiB, ' ');
    // Ten times the cut: a server that read it all would hold it all.
    std::string huge = R"({"path":")" + std::string(10 * k25MiB, 'b') + R"("})";
    std::vector<Case> cases = {
        {"a JSON value running past the cut fails to decode", "/api/probe", longString, 400},
        {"a session larger than the cut is refused", "/api/session", endsEarly, 400},
        {"a 250 MiB body is cut like any other", "/api/probe", huge, 400},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(p.port());
        ASSERT_TRUE(conn.ok());
        std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: " + p.client().hostPort() +
                           "\r\nCookie: " + p.cookieHeader() + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                           "\r\n\r\n";
        std::thread writer([&] {
            conn.send(head);
            std::string_view rest = c.body;
            while (!rest.empty()) {
                size_t n = std::min<size_t>(rest.size(), 1 << 20);
                if (!conn.send(rest.substr(0, n))) break;
                rest.remove_prefix(n);
            }
        });
        std::string reply;
        EXPECT_TRUE(conn.readUntilClosed(reply, 60s)) << "the server must close a connection whose body it cut";
        writer.join();
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply.substr(0, 300);
    }
    EXPECT_EQ(p.get("/api/session").body, doc) << "the stored session must be untouched";
    long peak = procStatusKiB(p.pid(), "VmHWM");
    // The body is held once: a few times the cut at most, never the whole upload.
    EXPECT_LT(peak - rssBefore, 100 * 1024) << "peak RSS grew by " << (peak - rssBefore) / 1024 << " MiB";
    std::cerr << "peak RSS growth while cutting: " << (peak - rssBefore) / 1024 << " MiB\n";
}
