// Hostile input against the real program: foreign hosts, stolen or forged credentials,
// cross-site posts, path traversal, slow and oversized requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "support/fixtures.hpp"
#include "support/raw_conn.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Builds a request holding just what the caller passes. Sent with p.request() it goes out with the
// program's valid credentials added, so a test can make one other thing wrong; sent with
// p.client().send() it goes out as it stands, for tests about the credentials themselves. The 20 s
// timeout turns a hanging server into a failed check.
HttpRequest mk(std::string method, std::string target, HeaderList headers = {}, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.timeout = 20s;
    return r;
}

// Three tests below loop over this list: forged cookies, foreign origins and the missing key. They
// cover just the routes named here, so a new POST route has to be added to get those checks.
const std::vector<std::string> kPostRoutes = {"/api/session",  "/api/dialog/open", "/api/dialog/save",
                                              "/api/reveal",   "/api/probe",       "/api/captions",
                                              "/api/proxy",    "/api/export",      "/api/job/cancel",
                                              "/api/job/remove"};

}  // namespace

TEST(Security, ForeignHostsAreRefused) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string port = std::to_string(p.port());
    // Another port that is still a valid number: 8080 gives 8081, but 65535 gives 1, since 65536
    // is no port and would be refused for the wrong reason.
    std::string other = std::to_string(p.port() == 65535 ? 1 : p.port() + 1);
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1.nip.io:" + port, "localhost.evil.example:" + port,
                             "evil.localhost:" + port, "127.0.0.1", "localhost", "[::1]", "127.0.0.1:" + other,
                             "localhost:" + other, "127.1:" + port, "0.0.0.0:" + port, "2130706433:" + port,
                             "LOCALHOST:" + port, "localhost.:" + port, "localhost:" + port + "@evil.example",
                             "127.0.0.1:0" + port, "", "127.0.0.1:" + port + ", evil.example"}) {
        SCOPED_TRACE("Host: " + host);
        // The page, an API route and the token exchange. The last matters most, as a valid token
        // there would normally be answered with the access cookie.
        for (auto& target : {std::string("/"), std::string("/api/info"), "/?t=" + p.token()}) {
            // request() adds valid credentials, so the Host header is the one thing wrong and the
            // 403 can come from nothing else.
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
    // Changes one digit whatever the token ends in: '0' becomes '1', and anything else becomes
    // '0'. The length stays right, so only a comparison of the content can refuse it.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    std::string upper = tok;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A token made of digits alone is the same in upper case and would rightly be accepted, so
    // that row is added only when there is a letter to change.
    bool hasLetter = upper != tok;

    struct Case {
        std::string name, target;
        HeaderList headers;
    };
    const std::string& sec = p.cookieValue();
    std::string secFlipped = sec;
    secFlipped.back() = secFlipped.back() == '0' ? '1' : '0';
    // The cookie value, the launch token and the key are three different secrets, and each opens
    // only its own door: the rows put the right value in the wrong place, or a value cut short,
    // lengthened or changed by one digit in the right place. Two cookies of the right name are
    // both wrong here; a later test shows that one right cookie among them is enough.
    std::vector<Case> cases = {
        {"no cookie", "/api/info", {}},
        {"empty cookie", "/api/info", {{"Cookie", name + "="}}},
        {"wrong cookie", "/", {{"Cookie", name + "=" + secFlipped}}},
        {"partial cookie", "/", {{"Cookie", name + "=" + sec.substr(0, 16)}}},
        {"cookie plus one digit", "/", {{"Cookie", name + "=" + sec + "0"}}},
        {"cookie under another port's name", "/", {{"Cookie", otherName + "=" + sec}}},
        {"name in other case", "/", {{"Cookie", "Trimora_" + std::to_string(p.port()) + "=" + sec}}},
        {"the launch token as cookie", "/", {{"Cookie", name + "=" + tok}}},
        {"the key as cookie", "/", {{"Cookie", name + "=" + p.key()}}},
        {"two wrong cookies of the name", "/", {{"Cookie", name + "=" + flipped + "; " + name + "=" + tok}}},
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
        // The expired page is recognised by its exact length, here and in later tests, so a change
        // to its text means changing 238 in each of them.
        EXPECT_EQ(res.body.size(), 238u);
        // The page must not echo the token back, even where the request carried the right one in a
        // place that doesn't count.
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
    // Stores a known session first. The forged posts below carry a different but valid session, so
    // if even one of the 90 requests (10 routes by 9 origins) got through to the session route,
    // the comparison after the loop would show it.
    ASSERT_EQ(p.post("/api/session", doc).status, 200);

    // The accepted origin is compared as a whole: some rows hold the right address at the start
    // with more after it, some at the end with something before it, and others differ in scheme,
    // in port or only in letter case.
    std::vector<std::string> origins = {"http://evil.example",
                                        "null",
                                        "http://127.0.0.1:" + std::to_string(p.port() + 1),
                                        "http://localhost:" + port,  // another name of this server is another origin
                                        "http://127.0.0.1:" + port + ".evil.example",
                                        "http://127.0.0.1",
                                        "https://127.0.0.1:" + port,  // matched only the end before
                                        "http://evil.com//127.0.0.1:" + port,
                                        "HTTP://127.0.0.1:" + port};
    for (auto& route : kPostRoutes) {
        for (auto& origin : origins) {
            SCOPED_TRACE(route + " from " + origin);
            // The session route gets a document it would store, so only the origin check stands in
            // its way. The other routes get a body with an id that names no job or video.
            std::string body = route == "/api/session" ? R"({"v":2,"stolen":true})" : R"({"id":"x","path":"/"})";
            auto res = p.request(mk("POST", route, {{"Origin", origin}}, body));
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, "forbidden origin\n");
        }
    }
    EXPECT_EQ(p.get("/api/session").body, doc);

    // The page's own origin still passes.
    auto own = p.request(mk("POST", "/api/job/cancel", {{"Origin", "http://127.0.0.1:" + port}}, "{}"));
    // An empty object is enough for the cancel route to answer 200, so this checks the origin rule
    // without needing a job. Without it, a server refusing every request with an Origin header
    // would pass the loop above.
    EXPECT_EQ(own.status, 200);
}

TEST(Security, PathTraversalNeverLeavesTheWebFiles) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("web"));
    writeFile(dir.file("web/index.html"), "<!doctype html><title>dev page</title>");
    // The file sits beside the web folder, one level up, so a server that resolved
    // "/../secret.txt" against its root would find it and return the marker text.
    writeFile(dir.file("secret.txt"), "TOP-SECRET-CONTENT");
    std::string secret = dir.file("secret.txt");

    // The built-in files and a development folder on disk are served by different code.
    TrimoraProcess embedded;
    // TRIMORA_WEB_ROOT points the second program at the folder on disk; the first one runs without
    // it.
    LaunchOptions devRoot;
    devRoot.env = {{"TRIMORA_WEB_ROOT", dir.file("web")}};
    TrimoraProcess disk(devRoot);
    ASSERT_TRUE(embedded.started());
    ASSERT_TRUE(disk.started());
    // Proves that the folder on disk is really in use. If the variable were ignored, both programs
    // would serve the built-in files and the disk half of the loop would test nothing new.
    ASSERT_NE(disk.get("/").body.find("dev page"), std::string::npos);

    // The same step up is written plain, with the dots or slashes percent-encoded (%2e, %2f), with
    // a backslash (%5c) and encoded twice: %252e decodes once to %2e, so only a server that
    // decodes again sees a dot. Others use absolute paths, or a %00 that could end a name early.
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
            // Which refusal is given depends on the layer that stops the path, so three codes are
            // accepted. The two searches below are the real test: the marker for the planted file,
            // and "root:" for a line of /etc/passwd.
            EXPECT_TRUE(res.status == 404 || res.status == 400 || res.status == 403) << res.status;
            EXPECT_EQ(res.body.find("TOP-SECRET"), std::string::npos);
            EXPECT_EQ(res.body.find("root:"), std::string::npos);
        }
    }
}

TEST(Security, SlowHeaderIsCutAtTenSecondsWithoutBlockingOthers) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    // The header carries valid credentials and lacks only the blank line that ends it. So the
    // server has no reason to refuse it early, and the cut can only come from the time limit.
    std::string head = "GET /api/info HTTP/1.1\r\nHost: " + p.client().hostPort() + "\r\nCookie: " + p.cookieHeader() +
                       "\r\nX-Trimora-Key: " + p.key() + "\r\nX-Slow: ";
    constexpr int kSlow = 8;
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < kSlow; i++) {
        slow.push_back(std::make_unique<RawConn>(p.port()));
        ASSERT_TRUE(slow.back()->ok());
        ASSERT_TRUE(slow.back()->send(head));
    }
    // Taken once all the clients have sent their first part. The server's clock for the earliest
    // of them started slightly sooner, which is one reason the lower bound below is 9 s and not
    // 10.
    auto t0 = Clock::now();

    // A byte every half second keeps every slow client "active" but never finishes its header.
    std::atomic<bool> stop{false};
    // Zero means the connection is still open. The first failed send stores a time, after which
    // the thread leaves that client alone. Only the trickle thread touches this vector.
    std::vector<Clock::duration> cutAfter(kSlow, Clock::duration::zero());
    // From here to the join use EXPECT, not ASSERT: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole test program.
    std::thread trickle([&] {
        // At most 40 rounds of 500 ms, about 20 s, so the bytes keep coming well past the expected
        // cut but the thread ends even if no cut happens.
        for (int k = 0; k < 40 && !stop; k++) {
            for (int i = 0; i < kSlow; i++)
                if (cutAfter[i] == Clock::duration::zero() && !slow[i]->send("a")) cutAfter[i] = Clock::now() - t0;
            std::this_thread::sleep_for(500ms);
        }
    });

    // Meanwhile everyone else is served at once.
    Clock::duration worst{};
    // Forty requests with 100 ms between them take at least 4 s, all while the slow clients hold
    // their connections. A server with too few workers would make one of them wait for a cut,
    // which the worst time shows.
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
        // The reads run one after another, but all the connections were opened together and are
        // due to be cut together, so each time is still measured from the same t0. A client cut
        // much later than the first would break the 14 s bound.
        EXPECT_TRUE(slow[i]->readUntilClosed(got, 15s)) << "slow client " << i << " was never cut";
        auto at = Clock::now() - t0;
        EXPECT_GE(at, 9s);
        EXPECT_LT(at, 14s);
        // "version" is a field of the /api/info reply. The connection may get an error text before
        // it closes, but not that reply.
        EXPECT_EQ(got.find("\"version\""), std::string::npos) << "the unfinished request must not be served";
    }
    // The thread sees the flag after at most one more sleep. It has to be joined before `slow` and
    // `stop`, which it uses by reference, go out of scope.
    stop = true;
    trickle.join();
}

TEST(Security, OversizedBodyIsCutAtTwentyMiBWithoutMemoryBlowUp) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    const std::string doc = R"({"before":true})";
    ASSERT_EQ(p.post("/api/session", doc).status, 200);
    // The resident size before the uploads is the base that the peak is measured against at the
    // end. Reading it after a first request leaves the cost of starting up out of the growth.
    long rssBefore = procStatusKiB(p.pid(), "VmRSS");
    ASSERT_GT(rssBefore, 0);

    constexpr size_t k25MiB = 25u << 20;
    struct Case {
        const char* name;
        std::string target, body;
        int status;
    };
    // The string is still open at 20 MiB, so what remains after the cut isn't valid JSON and fails
    // in the parser.
    std::string longString = R"({"path":")" + std::string(k25MiB, 'a') + R"("})";
    // The opposite case: the object is complete after 14 bytes and only spaces follow. Cut at 20
    // MiB it would still parse, so a server that trusted the parser alone would store it; the body
    // has to be refused for its size.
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
        // Content-Length announces the whole body, so the server can't take the cut for the end of
        // the request. It has to close the connection, as the rest of the body would otherwise be
        // read as the next request.
        std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: " + p.client().hostPort() +
                           "\r\nCookie: " + p.cookieHeader() + "\r\nX-Trimora-Key: " + p.key() +
                           "\r\nContent-Length: " + std::to_string(c.body.size()) +
                           "\r\n\r\n";
        // Writing and reading run at the same time because the server may answer and close before
        // the body is all sent. With one thread, a send could block on a full socket buffer while
        // the reply waits unread.
        std::thread writer([&] {
            conn.send(head);
            std::string_view rest = c.body;
            while (!rest.empty()) {
                size_t n = std::min<size_t>(rest.size(), 1 << 20);
                // A failed send is expected here: it means that the server has closed the
                // connection after its cut. The 1 MiB pieces let the loop notice that soon instead
                // of pushing the whole body.
                if (!conn.send(rest.substr(0, n))) break;
                rest.remove_prefix(n);
            }
        });
        std::string reply;
        EXPECT_TRUE(conn.readUntilClosed(reply, 60s)) << "the server must close a connection whose body it cut";
        writer.join();
        // rfind with position 0 looks only at the start, so this checks that the reply begins with
        // the status line, for example "HTTP/1.1 400".
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply.substr(0, 300);
    }
    EXPECT_EQ(p.get("/api/session").body, doc) << "the stored session must be untouched";
    // VmHWM is the highest resident size the process has ever had, so memory that was taken for a
    // moment and freed again still counts. VmRSS read now would miss it.
    long peak = procStatusKiB(p.pid(), "VmHWM");
    // The body is held once: a few times the cut at most, never the whole upload.
    EXPECT_LT(peak - rssBefore, 100 * 1024) << "peak RSS grew by " << (peak - rssBefore) / 1024 << " MiB";
    std::cerr << "peak RSS growth while cutting: " << (peak - rssBefore) / 1024 << " MiB\n";
}

namespace {

namespace fs = std::filesystem;

// Gives the permission bits in octal, "600" or "755", and "missing" when the path can't be read.
// The mask drops the sticky and set-id bits, and a symlink is followed to its target.
std::string modeOf(const std::string& path) {
    std::error_code ec;
    auto p = fs::status(path, ec).permissions();
    return ec ? "missing" : fmt::format("{:o}", static_cast<unsigned>(p) & 0777);
}

// Probing is what makes a file known to the program; the "id" in the reply is how later requests
// name it. On a refusal the check fails and an empty object comes back, so taking a string from
// its "id" throws and ends that test.
nlohmann::json probeOK(const TrimoraProcess& p, const std::string& path) {
    auto res = p.post("/api/probe", nlohmann::json{{"path", path}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? nlohmann::json::parse(res.body) : nlohmann::json::object();
}

// An export of the first second of `id` to `output`, overwriting.
std::string exportBody(const std::string& id, const std::string& output) {
    // The extra pair of braces round the clip makes "clips" an array with one object; with one
    // pair fewer the JSON library would build the object itself. "overwrite" is set so that a file
    // already at the output can't cause the refusal, and the tests see the rule they mean to
    // check.
    return nlohmann::json{{"clips", {{{"src", id}, {"in", 0}, {"out", 1}}}},
                          {"mode", "copy"},
                          {"join", true},
                          {"output", output},
                          {"overwrite", true}}
        .dump();
}

}  // namespace

TEST(Security, TheCookieAloneOpensNoAPIRoute) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    // Fixes the length first, so that calling back() on the copy below is valid and the wrong key
    // differs from the right one in content, not in size.
    ASSERT_EQ(p.key().size(), 32u);
    std::string cookie = p.cookieHeader();
    std::string wrong = p.key();
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
        std::string name, method, target;
        HeaderList headers;
    };
    std::vector<Case> cases;
    // Eight GET targets with four kinds of credentials each. "/api/nope" is no route, yet it too
    // must answer "missing key": the key is checked before the route is looked up, so a caller
    // without it can't learn which routes exist.
    for (auto& route : {"/api/info", "/api/session", "/api/events", "/api/fs/list?path=%2F", "/api/media/0123456789ab",
                        "/api/thumb?id=x&t=0&h=72", "/api/keyframes?id=x", "/api/nope"}) {
        cases.push_back({"cookie only", "GET", route, {{"Cookie", cookie}}});
        cases.push_back({"wrong key", "GET", route, {{"Cookie", cookie}, {"X-Trimora-Key", wrong}}});
        // Joins the wrong key to the target properly: "/api/info" gets "?k=", while
        // "/api/thumb?id=x&t=0&h=72" already has a query and gets "&k=". With a second "?" the key
        // would become part of another value.
        cases.push_back({"wrong key as query", "GET", std::string(route) + (std::string(route).find('?') == std::string::npos ? "?k=" : "&k=") + wrong, {{"Cookie", cookie}}});
        cases.push_back({"token as key", "GET", route, {{"Cookie", cookie}, {"X-Trimora-Key", p.token()}}});
    }
    for (auto& route : kPostRoutes) {
        cases.push_back({"cookie only", "POST", route, {{"Cookie", cookie}}});
        // The right origin passes the origin check, so the request must still be stopped for the
        // key it lacks.
        cases.push_back({"cookie, same origin, no key", "POST", route, {{"Cookie", cookie}, {"Origin", "http://" + p.client().hostPort()}}});
        cases.push_back({"key without cookie is no help", "POST", route, {{"X-Trimora-Key", p.key()}}});
    }
    const std::string doc = R"({"kept":1})";
    ASSERT_EQ(p.post("/api/session", doc).status, 200);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.method + " " + c.target);
        auto res = p.client().send(mk(c.method, c.target, c.headers, c.method == "POST" ? R"({"v":"stolen"})" : ""));
        EXPECT_EQ(res.status, 403);
        // The body shows which check spoke. Without the cookie the request ends at the expired
        // page, whatever key it holds; with the cookie it gets as far as the key check. So the
        // cookie is checked first.
        if (c.name == "key without cookie is no help") EXPECT_EQ(res.body.size(), 238u);
        else EXPECT_EQ(res.body, "missing key\n");
    }
    EXPECT_EQ(p.get("/api/session").body, doc);

    // Where no header can be set, the key rides as "k"; static files need only the cookie.
    EXPECT_EQ(p.client().send(mk("GET", "/api/info?k=" + p.key(), {{"Cookie", cookie}})).status, 200);
    EventStream es(p.host(), p.port(), "/api/events?k=" + p.key(), {{"Cookie", cookie}});
    EXPECT_TRUE(es.connected());
    EXPECT_EQ(p.client().send(mk("GET", "/app.js", {{"Cookie", cookie}})).status, 200);
}

namespace {

// Another program listening on another loopback port: it answers one request, records the
// headers the browser sent it and sets a cookie of its choosing for the host.
class OtherListener {
public:
    // Binds to port 0, so the system picks a free one and getsockname() reads it back. If a step
    // fails, port_ stays 0 and no thread starts, which the test checks before its visit.
    explicit OtherListener(std::string setCookie) : setCookie_(std::move(setCookie)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            // One accept and no more: the thread ends after its one visitor. It waits here until
            // somebody connects, so a listener that got its port has to be visited, or the joins
            // below would wait for good.
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            // A header may arrive in several pieces, so reading goes on until the blank line that
            // ends it, or until the other side closes or an error makes read() return 0 or less.
            for (ssize_t n; received_.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
                received_.append(buf, static_cast<size_t>(n));
            std::string reply = "HTTP/1.1 200 OK\r\nSet-Cookie: " + setCookie_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
            ::close(c);
        });
    }
    ~OtherListener() {
        // The thread is joined before its socket is closed, as it may still be using fd_.
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    // The value of the cookie `name` it was sent, once its one request is answered.
    std::string cookieSent(const std::string& name) {
        // The join comes first because the thread writes received_; after it the text is complete
        // and can be read without a lock.
        if (thread_.joinable()) thread_.join();
        auto at = received_.find(name + "=");
        // From "Cookie: trimora_5000=abc\r\n" with the name "trimora_5000" this skips the name and
        // the "=", then takes the text up to the next ";" or "\r", which gives "abc". A name that
        // isn't there gives an empty string.
        return at == std::string::npos ? "" : received_.substr(at + name.size() + 1, received_.find_first_of(";\r", at) - at - name.size() - 1);
    }

private:
    int fd_ = -1, port_ = 0;
    std::string setCookie_, received_;
    std::thread thread_;
};

}  // namespace

TEST(Security, WhatAnotherLoopbackPortLearnsOpensNothing) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    const std::string name = "trimora_" + std::to_string(p.port());
    // The browser visits the other port once: cookies know no ports, so it sends the access cookie.
    OtherListener other(name + "=junk; Path=/api");
    ASSERT_GT(other.port(), 0);
    // HttpClient plays the browser here and sends the cookie to the other port by hand, as a
    // browser would do on its own for the same host.
    auto visit = HttpClient("127.0.0.1", other.port()).send(mk("GET", "/prize", {{"Cookie", p.cookieHeader()}}));
    EXPECT_EQ(visit.status, 200);
    const std::string stolen = other.cookieSent(name);
    // The listener must really hold the valid cookie; otherwise the refusals below would prove
    // nothing. The next check says that this value is not the launch token, which is what keeps
    // the exchange closed to it.
    ASSERT_EQ(stolen, p.cookieValue());
    EXPECT_NE(stolen, p.token()) << "the cookie carried the launch token";
    EXPECT_EQ(visit.header("set-cookie"), name + "=junk; Path=/api");

    // What it can do with it: trade it at the exchange, use it for the API, or send the key alone.
    struct Case {
        std::string name, target;
        HeaderList headers;
        int status;
        std::string body;  // "" for the expired page
    };
    // Each row uses only what the other port could know, or the key alone to show that it needs
    // the cookie. The second row does get 200, but that is the page any holder of the cookie may
    // load: the checks below find no redirect, no new cookie and no key in the reply.
    std::vector<Case> cases = {
        {"the cookie's value as the token", "/?t=" + stolen, {}, 403, ""},
        // The cookie alone opens the page's files, the exchange never.
        {"the cookie's value as the token, with the cookie", "/?t=" + stolen, {{"Cookie", name + "=" + stolen}}, 200, "<!doctype"},
        {"the cookie alone on the API", "/api/session", {{"Cookie", name + "=" + stolen}}, 403, "missing key\n"},
        {"the key alone", "/api/session", {{"X-Trimora-Key", p.key()}}, 403, ""},
        {"the key as the token", "/?t=" + p.key(), {}, 403, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = p.client().send(mk("GET", c.target, c.headers));
        EXPECT_EQ(res.status, c.status);
        if (c.body.empty()) EXPECT_EQ(res.body.size(), 238u);
        else EXPECT_TRUE(res.body.starts_with(c.body)) << res.body.substr(0, 100);
        EXPECT_TRUE(res.header("location").empty()) << res.header("location");
        EXPECT_TRUE(res.header("set-cookie").empty());
        EXPECT_EQ(res.body.find(p.key()), std::string::npos);
    }

    // The junk cookie it set for /api is sent first, before the real one: the editor keeps working.
    const std::string doc = R"({"still":"mine"})";
    // Browsers may send two cookies of one name, and the server can't rely on their order. Both
    // orders are tried, so taking only the first or only the last value would fail one of them.
    for (auto& cookie : {name + "=junk; " + p.cookieHeader(), p.cookieHeader() + "; " + name + "=junk"}) {
        SCOPED_TRACE(cookie);
        // Saves and reads back with the same cookie header, so both the write and the read have to
        // find the right value among the two.
        auto put = p.client().send(mk("POST", "/api/session", {{"Cookie", cookie}, {"X-Trimora-Key", p.key()}}, doc));
        EXPECT_EQ(put.status, 200) << put.body;
        auto got = p.client().send(mk("GET", "/api/session", {{"Cookie", cookie}, {"X-Trimora-Key", p.key()}}));
        EXPECT_EQ(got.body, doc);
    }
    // The real launch token still opens the exchange, and always for the same cookie and key.
    auto [key, cookie] = p.exchangeForKeyAndCookie();
    EXPECT_EQ(key, p.key());
    EXPECT_EQ(cookie, p.cookieValue());
}

TEST(Security, EveryReplyForbidsFramingAndReferrers) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    struct Case {
        std::string name;
        HttpRequest req;
        bool auth;
    };
    // The cases take different ways through the server: served files, API replies and errors, the
    // exchange, and refusals made before any route runs. A header added only where normal replies
    // are built would be absent from some of them.
    std::vector<Case> cases = {
        {"page", mk("GET", "/"), true},
        {"script", mk("GET", "/app.js"), true},
        {"api", mk("GET", "/api/info"), true},
        {"api error", mk("POST", "/api/probe", {}, "{}"), true},
        {"missing static", mk("GET", "/nope.js"), true},
        {"token exchange", mk("GET", "/?t=" + p.token()), false},
        {"expired page", mk("GET", "/"), false},
        {"missing key", mk("GET", "/api/info", {{"Cookie", p.cookieHeader()}}), false},
        {"foreign host", mk("GET", "/", {{"Host", "evil.example"}}), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Where `auth` is false the request goes out without added credentials. The expired page
        // and the missing key could not be reached otherwise.
        auto res = c.auth ? p.request(c.req) : p.client().send(c.req);
        // Status 0 means that no reply came, which would make the header checks below fail with a
        // misleading message.
        EXPECT_NE(res.status, 0);
        EXPECT_EQ(res.header("content-security-policy"), "frame-ancestors 'none'");
        EXPECT_EQ(res.header("x-frame-options"), "DENY");
        EXPECT_EQ(res.header("referrer-policy"), "no-referrer");
    }
}

TEST(Security, PlantedSymlinksNeverRedirectAnExport) {
    TempDir dir, victims;
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string src = dir.file("src.mp4");
    fs::copy_file(fixtures().basic, src);
    std::string id = probeOK(p, src)["id"];
    // Connected before the first job starts, so the stream is open for the whole run of each job
    // that followJob waits for.
    auto stream = EventStream(p.host(), p.port(), "/api/events", p.authHeaders());
    ASSERT_TRUE(stream.connected());

    struct Case {
        std::string name, output, planted;  // planted: a symlink at this name, pointing to a victim
    };
    // For "a.mp4" the partial name is "a.trimora-part.mp4", which anyone can work out beforehand
    // and plant a link at. The second row plants it at the output itself, which "overwrite" allows
    // to be replaced.
    std::vector<Case> cases = {
        {"at the partial name", dir.file("a.mp4"), dir.file("a.trimora-part.mp4")},
        {"at the final name", dir.file("b.mp4"), dir.file("b.mp4")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The victims live in a folder of their own, so an export that followed the link would
        // change a file outside the one it was asked to write to.
        std::string victim = victims.write(fs::path(c.output).filename().string() + ".victim", "VICTIM BYTES");
        fs::create_symlink(victim, c.planted);
        auto res = p.post("/api/export", exportBody(id, c.output));
        ASSERT_EQ(res.status, 200) << res.body;
        auto last = followJob(stream, nlohmann::json::parse(res.body)["jobId"]);
        EXPECT_EQ(last["state"], "done") << last.dump();
        EXPECT_EQ(readFile(victim), "VICTIM BYTES");
        // symlink_status looks at the name itself. With a plain status a link left in place would
        // pass too, as it points to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.output))) << "the output replaced the link itself";
    }
    // No staging folder is left behind.
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".trimora-tmp-")) << e.path();
}

TEST(Security, ASourceIsNeverOverwrittenThroughAnotherPath) {
    TempDir dir;
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    fs::create_directories(dir.file("real"));
    std::string src = dir.file("real/src.mp4");
    fs::copy_file(fixtures().basic, src);
    const std::string before = readFile(src);
    fs::create_directory_symlink(dir.file("real"), dir.file("link"));
    // A hard link is the same file under a second name with no link to resolve, so comparing
    // cleaned-up paths can't find it. The program has to compare the files themselves.
    fs::create_hard_link(src, dir.file("hard.mp4"));
    std::string id = probeOK(p, src)["id"];

    for (auto& output : {dir.file("link/src.mp4"), dir.file("hard.mp4"), dir.file("real/./src.mp4")}) {
        SCOPED_TRACE(output);
        // exportBody asks to overwrite, so "file exists" can't be the reason for the refusal; even
        // with leave to overwrite, a source stays off limits.
        auto res = p.post("/api/export", exportBody(id, output));
        EXPECT_EQ(res.status, 400);
        EXPECT_NE(res.body.find("the output would overwrite a source video"), std::string::npos) << res.body;
    }
    EXPECT_EQ(readFile(src), before);
}

TEST(Security, ControlCharactersInPathsAreRefusedOnEveryRoute) {
    TempDir dir;
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string src = dir.file("a.mp4");
    fs::copy_file(fixtures().basic, src);
    std::string id = probeOK(p, src)["id"];
    std::string victim = dir.write("victim.txt", "VICTIM");
    // The length is needed: without it the constructor stops at the NUL and gives an empty string,
    // and the rows below would test ordinary names.
    const std::string nul("\0", 1);
    // Builds a save request for a project with one source. Either the target or the source can
    // carry the control character, so one helper serves both kinds of row.
    auto project = [&](const std::string& path, const std::string& source) {
        return nlohmann::json{{"path", path}, {"project", {{"sources", {{{"path", source}}}}}}}.dump();
    };
    struct Case {
        std::string name, method, target, body;
        int status = 400;
    };
    // Every route that takes a path, with what the system would make of a cut name.
    std::vector<Case> cases = {
        {"probe cut at NUL", "POST", "/api/probe", nlohmann::json{{"path", src + nul + "x"}}.dump()},
        {"probe with a newline", "POST", "/api/probe", nlohmann::json{{"path", dir.file("a\n.mp4")}}.dump()},
        {"probe with DEL", "POST", "/api/probe", nlohmann::json{{"path", src + "\x7f"}}.dump()},
        {"export output cut at NUL", "POST", "/api/export", exportBody(id, dir.file("nul.mp4") + nul + "x.mp4")},
        {"export output with a newline", "POST", "/api/export", exportBody(id, dir.file("new\nline.mp4"))},
        {"remux output cut at NUL", "POST", "/api/remux",
         nlohmann::json{{"src", id}, {"output", dir.file("nul.mkv") + nul + "x.mkv"}}.dump()},
        {"captions", "POST", "/api/captions", nlohmann::json{{"path", dir.file("c.srt") + nul}}.dump()},
        {"reveal", "POST", "/api/reveal", nlohmann::json{{"path", src + "\r"}}.dump()},
        {"captions with a newline inside", "POST", "/api/captions", nlohmann::json{{"path", dir.file("c\n.srt")}}.dump()},
        {"save dialog", "POST", "/api/dialog/save", nlohmann::json{{"path", dir.file("x\tz.mp4")}}.dump()},
        {"open dialog", "POST", "/api/dialog/open", nlohmann::json{{"dir", dir.path() + "\x1b"}}.dump()},
        {"folder list", "GET", "/api/fs/list?path=" + urlEncode(dir.path() + "\n"), ""},
        // The forced ".trimora" would have been cut off: victim.txt replaced by the project.
        {"project save cut at NUL", "POST", "/api/project/save", project(victim + nul + ".trimora", src)},
        {"project save with a newline", "POST", "/api/project/save", project(dir.file("p\n.trimora"), src)},
        {"project source cut at NUL", "POST", "/api/project/save", project(dir.file("p.trimora"), src + nul + "x")},
        {"project open cut at NUL", "POST", "/api/project/open", nlohmann::json{{"path", victim + nul + ".trimora"}}.dump()},
        {"snapshot cut at NUL", "POST", "/api/snapshot", nlohmann::json{{"id", id}, {"t", 0}, {"path", victim + nul + ".png"}}.dump()},
        {"snapshot with a newline", "POST", "/api/snapshot", nlohmann::json{{"id", id}, {"t", 0}, {"path", dir.file("f\n.png")}}.dump()},
        {"file check cut at NUL", "POST", "/api/fs/exists", nlohmann::json{{"paths", {src, "/etc/passwd" + nul + "x"}}}.dump()},
        // The check answers every verdict with 200, a refusal among its problems.
        {"export check cut at NUL", "POST", "/api/export/check", exportBody(id, dir.file("chk.mp4") + nul + "x.mp4"), 200},
        // The forced ".mlt" would have been cut off, as with projects.
        {"timeline export cut at NUL", "POST", "/api/timeline/export",
         nlohmann::json{{"format", "mlt"}, {"clips", {{{"src", id}, {"in", 0}, {"out", 1}}}}, {"path", victim + nul + ".mlt"}}.dump()},
        {"make folder with a newline", "POST", "/api/fs/mkdir", nlohmann::json{{"path", dir.file("new\nfolder")}}.dump()},
        {"dropped name with a newline", "POST", "/api/fs/resolve",
         nlohmann::json{{"files", {{{"name", "a\n.mp4"}, {"size", 1}}}}}.dump()},
        {"clip list save cut at NUL", "POST", "/api/segments/save",
         nlohmann::json{{"path", victim + nul + ".csv"}, {"text", "x"}}.dump()},
        {"timeline import cut at NUL", "POST", "/api/timeline/import", nlohmann::json{{"path", victim + nul + ".mlt"}}.dump()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = c.method == "GET" ? p.get(c.target) : p.post(c.target, c.body);
        EXPECT_EQ(res.status, c.status) << res.body;
        // The message is checked in every row, because many of these requests could also fail for
        // another reason, such as a file that isn't there, and the status alone wouldn't tell.
        EXPECT_NE(res.body.find("paths may not hold control characters"), std::string::npos) << res.body;
    }
    EXPECT_EQ(readFile(victim), "VICTIM");
    // Both kinds of stray file would show here: one under the name cut at the NUL, such as
    // nul.mp4, and one with the control character kept in its name.
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"a.mp4", "victim.txt"})) << "no file under a cut name";
    // One export row asked for "new\nline.mp4". Had the raw name been written to the log, its
    // second half would begin a line of its own there.
    EXPECT_EQ(p.stderrText().find("\nline"), std::string::npos);

    // A project file naming a source with a control character: that source is missing, not
    // the file its cut name would reach.
    std::string planted = dir.write("planted.trimora", nlohmann::json{{"format", "trimora-project"}, {"version", 1},
                                                                       {"sources", {{{"path", "/etc/passwd" + nul + "x"}}}}}.dump());
    // The project itself opens with 200, as one bad source shouldn't make the rest unreachable.
    // /etc/passwd is named because it exists: if the name were cut at the NUL, the source would be
    // found and not be marked missing.
    auto opened = p.post("/api/project/open", nlohmann::json{{"path", planted}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(nlohmann::json::parse(opened.body)["sources"][0]["missing"], true) << opened.body;

    // The table covers every route of the program: a new route must say whether it takes a path.
    const std::set<std::string> pathless = {"GET /api/info", "GET /api/events", "GET /api/session", "POST /api/session",
                                            "GET /api/media/{id}", "GET /api/thumb", "GET /api/keyframes",
                                            "GET /api/waveform", "GET /api/filmstrip", "POST /api/proxy",
                                            "POST /api/job/cancel", "POST /api/job/remove",
                                            "GET /api/analysis/{id}", "GET /api/media/{id}/live"};
    // Cuts the query off, so "/api/fs/list?path=..." counts as the route "/api/fs/list". Without a
    // "?" find() gives npos and substr() keeps the whole target.
    std::set<std::string> tested;
    for (auto& c : cases) tested.insert(c.method + " " + c.target.substr(0, c.target.find('?')));
    std::ifstream routes(std::string(TRIMORA_SOURCE_DIR) + "/src/app/routes.cpp");
    std::string text((std::istreambuf_iterator<char>(routes)), std::istreambuf_iterator<char>());
    // Finds registrations written as mux.add("POST", "/api/probe" and takes the method and the
    // path. The raw string needs its own delimiter because the pattern itself holds a )" that
    // would end it early.
    std::regex add(R"re(mux\.add\("([A-Z]+)", "([^"]+)")re");
    int n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), add); it != std::sregex_iterator(); ++it, n++) {
        std::string route = (*it)[1].str() + " " + (*it)[2].str();
        // A route that fails here needs a row in the table if it takes a path, or an entry in
        // `pathless` if it doesn't.
        EXPECT_TRUE(tested.contains(route) || pathless.contains(route)) << route << " has no row";
    }
    // If the registrations were moved or written another way, the pattern would match nothing and
    // the loop would pass without a check. Asking for more than 20 matches prevents that.
    EXPECT_GT(n, 20) << "no routes found in routes.cpp";
}

TEST(Security, AFIFOIsAnsweredAtOnce) {
    TempDir dir;
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string src = dir.file("a.mp4");
    fs::copy_file(fixtures().basic, src);
    auto m = probeOK(p, src);
    std::string id = m["id"];
    // The file was a real video when it was probed, so the program knows its id. Swapping it for a
    // FIFO now shows that each later use checks the file again and doesn't rely on what the probe
    // saw.
    fs::remove(src);
    ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
    std::string srt = dir.file("c.srt");
    ASSERT_EQ(::mkfifo(srt.c_str(), 0600), 0);

    // Each would wait for a writer for good if it opened the FIFO the ordinary way.
    struct Case {
        std::string name;
        HttpRequest req;
        int status;
    };
    // The first two rows reach the FIFO through the id, the next two by its path, and the export
    // as a clip's source.
    std::vector<Case> cases = {
        {"media", mk("GET", "/api/media/" + id), 404},
        {"thumbnail", mk("GET", "/api/thumb?id=" + id + "&t=1&h=72"), 404},
        {"probe", mk("POST", "/api/probe", {}, nlohmann::json{{"path", src}}.dump()), 400},
        {"captions", mk("POST", "/api/captions", {}, nlohmann::json{{"path", srt}}.dump()), 400},
        {"export", mk("POST", "/api/export", {}, exportBody(id, dir.file("out.mp4"))), 400},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.req.timeout = 20s;
        auto res = p.request(c.req);
        // Status 0 is told apart first: it means the request ran into its timeout, which is just
        // what opening a FIFO without a writer would cause.
        EXPECT_NE(res.status, 0) << "no answer";
        EXPECT_NE(res.status, 200) << res.body;
        EXPECT_EQ(res.status, c.status) << res.body;
    }
    EXPECT_FALSE(fs::exists(dir.file("out.mp4")));

    // The keyframe scan fails instead of holding a scan slot with ffprobe waiting on the FIFO.
    nlohmann::json kf;
    // The scan runs in the background and reports "pending" until it ends. 400 tries with 50 ms
    // between them allow about 20 s; a scan that hangs leaves "pending" in `kf` and fails the
    // check below.
    for (int i = 0; i < 400; i++) {
        kf = nlohmann::json::parse(p.get("/api/keyframes?id=" + id).body);
        if (kf["status"] != "pending") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(kf["status"], "error") << kf.dump();
    EXPECT_NE(kf["error"].get<std::string>().find("is not a regular file"), std::string::npos) << kf.dump();

    // The lanes' decodes fail the same way, and another source's decode still gets a slot.
    std::string other = dir.file("b.mp4");
    fs::copy_file(fixtures().basic, other);
    std::string otherId = probeOK(p, other)["id"];
    auto events = openStream(p);
    for (std::string lane : {"waveform", "filmstrip"}) {
        SCOPED_TRACE(lane);
        // The order matters: the FIFO goes first and has to fail, then the real video has to
        // finish. If the failed job kept its slot or left a process waiting, the second could be
        // held up.
        for (auto& [sid, want] : {std::pair{id, "error"}, std::pair{otherId, "done"}}) {
            auto r = p.get("/api/" + lane + "?id=" + sid);
            // 202 says that a job was started and the result isn't there yet; its id is what
            // followJob waits for.
            ASSERT_EQ(r.status, 202) << r.body;
            auto last = followJob(*events, nlohmann::json::parse(r.body)["jobId"]);
            EXPECT_EQ(last["state"], want) << last.dump();
            if (std::string(want) == "error") {
                EXPECT_NE(last.value("error", "").find("is not a regular file"), std::string::npos) << last.dump();
            }
        }
    }
}

namespace {

// A fake browser under the first name the program looks for; it records its arguments.
struct FakeBrowser {
    // `bin` has to stay declared before `log`, whose initial value is a path inside it.
    TempDir bin;
    std::string log = bin.file("args.log");
    FakeBrowser() {
        // The script writes to a temporary name and then renames it. The log therefore appears all
        // at once, and args(), which waits only for the name to exist, can't read half of it. Each
        // argument goes on its own line.
        writeScript(bin.file("microsoft-edge"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + ".tmp'\nmv '" + log +
                                                    ".tmp' '" + log + "'\n");
    }
    LaunchOptions launch() const {
        LaunchOptions o;
        o.noBrowser = false;
        // The harness must not exchange the token itself here: the exchange removes the launch
        // file, which the tests want to look at first.
        o.exchangeToken = false;
        // The fake's folder comes first in PATH so that it is found before a real browser, and the
        // old PATH follows because the program still needs its other tools.
        o.env = {{"PATH", bin.path() + ":" + std::getenv("PATH")}};
        return o;
    }
    // The recorded arguments, waited for.
    std::vector<std::string> args() const {
        // Waits up to 400 times 50 ms, about 20 s, since the browser starts on its own time after
        // the program.
        for (int i = 0; i < 400 && !fs::exists(log); i++) std::this_thread::sleep_for(50ms);
        std::vector<std::string> out;
        std::istringstream in(readFile(log));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

}  // namespace

TEST(Security, TheBrowserIsStartedThroughAPrivateLaunchFile) {
    FakeBrowser browser;
    TrimoraProcess p(browser.launch());
    ASSERT_TRUE(p.started());
    auto args = browser.args();
    ASSERT_EQ(args.size(), 2u) << p.stderrText();
    // A command line can usually be read by other users of the machine, for example in a process
    // list. That is why the token travels in a file only the owner can read, and the arguments
    // hold just the file's path.
    for (auto& a : args) EXPECT_EQ(a.find(p.token()), std::string::npos) << a;
    const std::string prefix = "--app=file://";
    ASSERT_TRUE(args[0].starts_with(prefix)) << args[0];
    std::string file = args[0].substr(prefix.size());
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(p.home()) / ".config/trimora");
    EXPECT_EQ(modeOf(file), "600");
    EXPECT_EQ(modeOf(fs::path(file).parent_path().string()), "700");
    // The page itself sends the browser on to the editor address.
    EXPECT_NE(readFile(file).find(p.editorURL()), std::string::npos) << readFile(file);
    // The console still prints the whole address.
    EXPECT_NE(p.stdoutText().find(p.editorURL()), std::string::npos);

    // Plays the browser's part and trades the token for the key. After that the file has done its
    // work, and the last check in this half expects it to be gone.
    std::string key = p.exchangeToken();
    ASSERT_EQ(key.size(), 32u);
    for (auto& a : args) EXPECT_EQ(a.find(key), std::string::npos) << a;
    EXPECT_FALSE(fs::exists(file)) << "the launch file outlived the token exchange";

    // Never exchanged: removed when the program ends.
    FakeBrowser second;
    TrimoraProcess q(second.launch());
    ASSERT_TRUE(q.started());
    auto args2 = second.args();
    ASSERT_FALSE(args2.empty());
    std::string file2 = args2[0].substr(prefix.size());
    ASSERT_TRUE(fs::exists(file2));
    // The token of this second program is not exchanged, so only the orderly shutdown can remove
    // the file. Exit code 0 shows that SIGTERM was handled and didn't simply kill the process.
    q.signal(SIGTERM);
    EXPECT_EQ(q.waitExit(20s), 0);
    EXPECT_FALSE(fs::exists(file2));
}

TEST(Security, PrivateFoldersAndFiles) {
    TempDir home;
    fs::create_directories(home.file(".config/trimora"));
    fs::create_directories(home.file(".cache/trimora/proxies"));
    writeFile(home.file(".config/trimora/session.json"), R"({"old":true})");
    // The modes are set explicitly because the ones given at creation depend on the umask of
    // whoever runs the tests. With a strict umask the folders could start out private and prove
    // nothing.
    fs::permissions(home.file(".config/trimora"), fs::perms(0755));
    fs::permissions(home.file(".cache/trimora"), fs::perms(0755));
    fs::permissions(home.file(".cache/trimora/proxies"), fs::perms(0755));
    fs::permissions(home.file(".config/trimora/session.json"), fs::perms(0644));
    LaunchOptions o;
    o.home = home.path();
    {
        // Folders and the session of an earlier version are tightened at start-up.
        TrimoraProcess p(o);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(modeOf(home.file(".config/trimora")), "700");
        EXPECT_EQ(modeOf(home.file(".cache/trimora")), "700");
        EXPECT_EQ(modeOf(home.file(".cache/trimora/proxies")), "700");
        EXPECT_EQ(modeOf(home.file(".config/trimora/session.json")), "600");
    }
    TempDir fresh;
    // The second half uses an empty home, so here the program makes the folder and the session
    // file itself and has to give them the right modes from its own side.
    o.home = fresh.path();
    TrimoraProcess p(o);
    ASSERT_TRUE(p.started());
    ASSERT_EQ(p.post("/api/session", "{}").status, 200);
    EXPECT_EQ(modeOf(fresh.file(".config/trimora")), "700");
    EXPECT_EQ(modeOf(fresh.file(".config/trimora/session.json")), "600");
}

TEST(Security, SessionBytesAreStoredExactlyEvenWhereTheParserBalks) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    // What JSON.stringify makes of a cut emoji, and numbers beyond a double: valid JSON all.
    for (const std::string& doc : {std::string(R"({"name":"cut \ud83d","n":1e400,"m":-2E+999,"tiny":1e-400})"),
                                  std::string(R"( ["\udc00x\\ud800", 0.5] )")}) {
        SCOPED_TRACE(doc);
        auto res = p.post("/api/session", doc);
        EXPECT_EQ(res.status, 200) << res.body;
        // Compared byte for byte with the file and with the reply. A server that parsed the
        // document and wrote it out again would lose the leading space of the second one and could
        // not keep 1e400, which is more than a double holds.
        EXPECT_EQ(readFile(p.home() + "/.config/trimora/session.json"), doc);
        EXPECT_EQ(p.get("/api/session").body, doc);
    }
    // Accepting cut emoji and huge numbers must not loosen the rest of the grammar: an unclosed
    // string, a comma before the closing brace and a number with a leading zero are still refused.
    for (const std::string& bad : {std::string(R"({"a":"\ud800)"), std::string(R"({"a":1e400,})"), std::string("[01]")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(p.post("/api/session", bad).status, 400);
    }
    // Other requests decode such text too; the values are then judged as values.
    auto probe = p.post("/api/probe", R"({"path":"/nowhere/\ud800.mp4"})");
    // The path can't exist, so 400 is right either way; the message tells the cases apart. "file
    // not found" means that the text was decoded and looked up, while "invalid" would mean that
    // decoding gave up.
    EXPECT_EQ(probe.status, 400);
    EXPECT_EQ(probe.body.find("invalid"), std::string::npos) << probe.body;
    EXPECT_NE(probe.body.find("file not found"), std::string::npos) << probe.body;
    auto cancel = p.post("/api/job/cancel", R"({"id":"x","n":1e400})");
    EXPECT_EQ(cancel.status, 200) << cancel.body;
}

TEST(Security, PreviewCopiesTakeTurnsAndTheCacheStaysUnderItsCap) {
    TempDir tools, src, home;
    // Preview encodes (the part file last: not the decode check that reads it) wait for the
    // test's word, so how many run at once is plain to see.
    writeScript(tools.file("ffmpeg"), "#!/bin/sh\n"
                                      "case \"$*\" in *.part.mp4) touch '" + tools.file("started") + "-'$$\n"
                                      "  while [ ! -e '" + tools.file("release") + "' ]; do sleep 0.05; done;; esac\n"
                                      "exec ffmpeg \"$@\"\n");
    // Two old copies of 1 GiB each (sparse) fill the 2 GiB cache exactly.
    const std::string proxies = home.file(".cache/trimora/proxies");
    fs::create_directories(proxies);
    auto now = fs::file_time_type::clock::now();
    for (auto [name, age] : {std::pair{"oldest.mp4", 3h}, std::pair{"older.mp4", 2h}}) {
        std::string f = proxies + "/" + name;
        writeFile(f, "");
        // Growing an empty file this way leaves a hole, so on file systems with sparse files the 1
        // GiB takes up almost no disk space though it counts in full as the file's size.
        fs::resize_file(f, 1ull << 30);
        // The ages are set by hand because both files are made within moments of each other, and
        // the later check depends on which one counts as least recently used.
        fs::last_write_time(f, now - age);
    }
    TrimoraProcess p({.args = {"--ffmpeg", tools.file("ffmpeg")}, .home = home.path()});
    ASSERT_TRUE(p.started()) << p.stderrText();
    EXPECT_EQ(filesIn(proxies), (std::vector<std::string>{"older.mp4", "oldest.mp4"})) << "at the cap, nothing goes";
    EventStream events(p.host(), p.port(), "/api/events", p.authHeaders());
    ASSERT_TRUE(events.connected());

    std::vector<std::string> jobs;
    // Four copies under different names, so that each counts as a source of its own and gets its
    // own preview job.
    for (int i = 0; i < 4; i++) {
        std::string f = src.file("v" + std::to_string(i) + ".mpg");
        fs::copy_file(fixtures().mpeg2Small, f);
        std::string id = probeOK(p, f)["id"];
        auto res = p.post("/api/proxy", nlohmann::json{{"id", id}}.dump());
        ASSERT_EQ(res.status, 200) << res.body;
        jobs.push_back(nlohmann::json::parse(res.body)["jobId"]);
    }
    auto started = [&] {
        int n = 0;
        for (auto& e : fs::directory_iterator(tools.path())) n += e.path().filename().string().starts_with("started-");
        return n;
    };
    // Every job's latest record: two encode, two wait in "running" with the waiting step.
    std::map<std::string, nlohmann::json> latest;
    auto count = [&](auto pred) {
        int n = 0;
        for (auto& [id, j] : latest) n += pred(j);
        return n;
    };
    auto isWaiting = [](const nlohmann::json& j) {
        return j["state"] == "running" && j.value("step", "") == "Waiting for another preview copy";
    };
    auto isDone = [](const nlohmann::json& j) { return j["state"] == "done"; };
    // Reads job events into `latest`, where a newer record of a job replaces the older one, until
    // `enough` holds or 120 s pass. next() waits at most 1 s, so the condition is tried again even
    // when no event comes; started() needs that, as it looks at files and not at events.
    auto readUntil = [&](auto enough) {
        for (auto end = Clock::now() + 120s; Clock::now() < end && !enough();) {
            auto block = events.next(1s);
            auto at = block ? block->find("data: ") : std::string::npos;
            if (!block || block->find("event: job") == std::string::npos || at == std::string::npos) continue;
            // Skips the six characters of "data: " to reach the JSON of the event.
            auto j = nlohmann::json::parse(block->substr(at + 6));
            latest[j["id"]] = j;
        }
    };
    // Both halves are awaited together: two jobs say that they wait, and two encodes have really
    // begun. The encodes can't finish yet, as nobody has written the release file, so the picture
    // holds still for the checks.
    readUntil([&] { return count(isWaiting) == 2 && started() == 2; });
    EXPECT_EQ(count(isWaiting), 2);
    EXPECT_EQ(started(), 2) << "only two encodes may run at once";

    // Lets the two held encodes go on. The file stays, so the two that start after them find it at
    // once and don't wait.
    writeFile(tools.file("release"), "");
    readUntil([&] { return count(isDone) == 4; });
    EXPECT_EQ(count(isDone), 4);
    EXPECT_EQ(started(), 4);
    // The first new copy took the cache past its cap: the least recently used old one went.
    auto left = filesIn(proxies);
    // Two old copies and four new ones make six, less the one removed: five. Dropping the oldest 1
    // GiB file makes more than enough room for the small new ones, so older.mp4 has to stay.
    EXPECT_EQ(left.size(), 5u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "oldest.mp4"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "older.mp4"), 1);
    for (auto& f : left) EXPECT_EQ(modeOf(proxies + "/" + f), "600") << f;
    EXPECT_EQ(modeOf(proxies), "700");
}

namespace {

// A JSON text nested `depth` arrays deep around `inner`.
std::string nested(size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(Security, DeeplyNestedJSONIsRefusedBeforeParsing) {
    TempDir dir;
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    const std::string doc = R"({"kept":true})";
    ASSERT_EQ(p.post("/api/session", doc).status, 200);
    // 140 KB nested 70,000 deep crashed the program on open; a 40 KB save request nested
    // 20,000 deep wrote an 800 MB file (its indentation grows with the square of the depth).
    std::string deepProject = dir.write("deep.trimora", R"({"format":"trimora-project","version":1,"x":)" + nested(70000) + "}");
    struct Case {
        std::string name, target, body;
    };
    // The row with 70,000 opening braces is not even valid JSON, yet it has to be refused for its
    // depth: the depth is counted before the parser, which could run out of stack, sees the text.
    // The last row has 256 arrays inside two objects, 258 levels in all.
    std::vector<Case> cases = {
        {"project file", "/api/project/open", nlohmann::json{{"path", deepProject}}.dump()},
        {"project save", "/api/project/save",
         R"({"path":")" + dir.file("saved.trimora") + R"(","project":{"x":)" + nested(20000) + "}}"},
        {"session", "/api/session", nested(70000)},
        {"session of objects", "/api/session", std::string(70000, '{')},
        {"probe (whose undecodable bodies are a missing path)", "/api/probe", R"({"path":"/x","deep":)" + nested(70000) + "}"},
        {"export", "/api/export", R"({"clips":)" + nested(5000) + "}"},
        {"just past the limit", "/api/project/save", R"({"path":")" + dir.file("past.trimora") + R"(","project":{"x":)" + nested(256) + "}}"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = p.post(c.target, c.body);
        EXPECT_EQ(res.status, 400) << res.body.substr(0, 300);
        // The probe route answers 400 as well but with a message of its own, so only its status is
        // checked.
        if (c.target != "/api/probe") {
            EXPECT_NE(res.body.find("nested too deeply"), std::string::npos) << res.body.substr(0, 300);
        }
    }
    // The refused saves must leave nothing behind, neither saved.trimora nor past.trimora.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"deep.trimora"});
    EXPECT_EQ(p.get("/api/session").body, doc);

    // Nesting well within the limit still saves and opens.
    auto saved = p.post("/api/project/save",
                        R"({"path":")" + dir.file("ok.trimora") + R"(","project":{"x":)" + nested(200) + "}}");
    // 200 arrays inside the same two objects make 202 levels, which must pass. Together with the
    // refused 258 this fences in the limit from both sides, so moving it out of that range fails
    // the test.
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto opened = p.post("/api/project/open", nlohmann::json{{"path", dir.file("ok.trimora")}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.body.substr(0, 300);

    // A session or tool cache planted nested deep: read as absent, at start and on request.
    TempDir home;
    writeFile(home.file(".config/trimora/session.json"), nested(70000));
    writeFile(home.file(".cache/trimora/tools.json"), R"({"ffmpeg":)" + nested(70000) + "}");
    TrimoraProcess q({.home = home.path()});
    ASSERT_TRUE(q.started()) << q.stderrText();
    // "{}" is the answer for a session that doesn't exist. The unreadable file counts as none, so
    // it can't keep the program from starting or break the page.
    EXPECT_EQ(q.get("/api/session").body, "{}");
    EXPECT_EQ(q.get("/api/info").status, 200);
    // Asks the first program again after all its deep requests: a crash would have ended it, and
    // the request would get no answer.
    EXPECT_EQ(p.get("/api/info").status, 200) << "the program ended";
}

TEST(Security, ProjectAndSnapshotWritesNeverFollowAPlantedLink) {
    TempDir dir, victims;
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string src = dir.file("clip.mp4");
    fs::copy_file(fixtures().basic, src);
    std::string id = probeOK(p, src)["id"];
    struct Case {
        std::string name, target, body, planted;  // planted: a link at this name to a victim
    };
    std::vector<Case> cases = {
        {"project at the old temporary name", "/api/project/save",
         nlohmann::json{{"path", dir.file("p.trimora")}, {"project", nlohmann::json::object()}}.dump(), dir.file("p.trimora.tmp")},
        {"snapshot at the old temporary name", "/api/snapshot",
         nlohmann::json{{"id", id}, {"t", 0.5}, {"path", dir.file("f.png")}}.dump(), dir.file("f.png.tmp")},
        // The name a snapshot without a path takes is predictable: a link there is passed over.
        {"snapshot at its predictable name", "/api/snapshot", nlohmann::json{{"id", id}, {"t", 1}}.dump(),
         dir.file("clip_00-00-01.000.png")},
        {"snapshot at the temporary name of its predictable one", "/api/snapshot", nlohmann::json{{"id", id}, {"t", 1.5}}.dump(),
         dir.file("clip_00-00-01.500.png.tmp")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string victim = victims.write(fs::path(c.planted).filename().string() + ".victim", "VICTIM BYTES");
        // Sets a known mode that isn't private. New files are made with mode 600, so a chmod that
        // went through the link would turn this into "600" and show up below.
        fs::permissions(victim, fs::perms(0644));
        fs::create_symlink(victim, c.planted);
        auto res = p.post(c.target, c.body);
        ASSERT_EQ(res.status, 200) << res.body;
        // The path is taken from the reply because the program may choose another name: where the
        // link holds the predictable one, the picture has to go elsewhere.
        std::string written = nlohmann::json::parse(res.body)["path"];
        EXPECT_NE(written, c.planted);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
        EXPECT_EQ(readFile(victim), "VICTIM BYTES");
        EXPECT_EQ(modeOf(victim), "644") << "the victim was made private";
        // The link must still be there: it was neither followed nor replaced, as none of these
        // requests named it as the place to write.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.planted)));
    }
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".trimora-tmp-")) << e.path();
}

TEST(Security, SharedFoldersKeepTheirRightsWhateverTheEnvironment) {
    for (unsigned shared : {01777u, 0777u}) {
        TempDir base;
        const std::string s = base.file("shared");
        fs::create_directory(s);
        // The folder is given its mode with chmod because creating it applies the umask, which
        // would usually take write access away from the others.
        ASSERT_EQ(::chmod(s.c_str(), shared), 0);
        const std::string want = fmt::format("{:o}", shared);
        SCOPED_TRACE(want);
        // Keeps the sticky bit, which modeOf drops: a folder with 01777 reads "1777" here and
        // would read "777" there, so losing the bit would go unseen. lstat looks at the name
        // itself, not at a link's target.
        auto rights = [](const std::string& path) {
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0 ? fmt::format("{:o}", st.st_mode & 07777) : std::string("missing");
        };
        LaunchOptions o;
        o.home = s;
        // Home, settings, cache and temporary files all point to the one shared folder, so code
        // that makes "its" folder private would hit the shared one.
        o.env = {{"XDG_CONFIG_HOME", s}, {"XDG_CACHE_HOME", s}, {"TMPDIR", s}};
        TrimoraProcess p(o);
        ASSERT_TRUE(p.started()) << p.stderrText();
        auto stream = EventStream(p.host(), p.port(), "/api/events", p.authHeaders());
        ASSERT_TRUE(stream.connected());

        // Every writer, each with a path right inside the shared folder.
        std::string src = s + "/v.mpg";
        fs::copy_file(fixtures().mpeg2Small, src);
        std::string id = probeOK(p, src)["id"];
        EXPECT_EQ(p.post("/api/session", R"({"v":1})").status, 200);
        EXPECT_EQ(p.post("/api/project/save", nlohmann::json{{"path", s + "/p.trimora"}, {"project", nlohmann::json::object()}}.dump()).status, 200);
        EXPECT_EQ(p.post("/api/snapshot", nlohmann::json{{"id", id}, {"t", 0}, {"path", s + "/f.png"}}.dump()).status, 200);
        EXPECT_EQ(p.post("/api/snapshot", nlohmann::json{{"id", id}, {"t", 0}}.dump()).status, 200);
        auto proxy = p.post("/api/proxy", nlohmann::json{{"id", id}}.dump());
        ASSERT_EQ(proxy.status, 200) << proxy.body;
        EXPECT_EQ(followJob(stream, nlohmann::json::parse(proxy.body)["jobId"])["state"], "done");
        auto ex = p.post("/api/export", exportBody(id, s + "/out.mp4"));
        ASSERT_EQ(ex.status, 200) << ex.body;
        EXPECT_EQ(followJob(stream, nlohmann::json::parse(ex.body)["jobId"])["state"], "done");
        auto wave = p.get("/api/waveform?id=" + id);
        // The waveform may be ready already, which gives 200 and no job to wait for; otherwise 202
        // names the job, and it has to finish.
        if (wave.status == 202) EXPECT_EQ(followJob(stream, nlohmann::json::parse(wave.body)["jobId"])["state"], "done");
        else EXPECT_EQ(wave.status, 200) << wave.body;

        // The shared folder keeps its exact mode after all the writers have run, while the folders
        // the program made for itself inside it are private. Tightening has to stop at its own
        // "trimora" folder and not reach the parent.
        EXPECT_EQ(rights(s), want);
        EXPECT_EQ(rights(s + "/trimora"), "700");
        EXPECT_EQ(rights(s + "/trimora/proxies"), "700");
        EXPECT_TRUE(fs::exists(s + "/out.mp4"));
        EXPECT_TRUE(fs::exists(s + "/p.trimora"));
    }
}
