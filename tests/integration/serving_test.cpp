// The serving core through the real binary: request framing over raw sockets, and the
// bounds on threads, connections and memory under hostile load.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>


#include "support/raw_conn.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Status codes of every reply in `text`, in order (bodies are skipped by their framing).
std::vector<int> statuses(const std::string& text) {
    std::vector<int> out;
    for (size_t p = text.find("HTTP/1.1 "); p != std::string::npos; p = text.find("HTTP/1.1 ", p + 1))
        out.push_back(std::atoi(text.c_str() + p + 9));
    return out;
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Lets this process and the program it starts hold a few thousand sockets.
void raiseFileLimit(rlim_t want) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    r.rlim_cur = std::min(want, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
}

std::unique_ptr<RawConn> openIdle(int port) {
    auto c = std::make_unique<RawConn>(port);
    return c->ok() ? std::move(c) : nullptr;
}

}  // namespace

TEST(Serving, FramingTable) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    const std::string host = "Host: " + p.client().hostPort() + "\r\n";
    const std::string cookie = "Cookie: " + p.cookieHeader() + "\r\nX-Trimora-Key: " + p.key() + "\r\n";
    const std::string info = "GET /api/info HTTP/1.1\r\n" + host + cookie + "\r\n";
    const std::string last = "GET /api/info HTTP/1.1\r\n" + host + cookie + "Connection: close\r\n\r\n";
    const std::string post = "POST /api/session HTTP/1.1\r\n" + host + cookie;
    const std::string stranger = "POST /api/session HTTP/1.1\r\n" + host;

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> want;  // statuses of the replies, in order, before the server closes
        std::string mustHave;   // in the received text, when given
    };
    std::vector<Case> cases = {
        {"length beside chunked", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + info, {400}},
        {"chunked beside length", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + info, {400}},
        {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x" + info, {400}},
        {"a signed length", post + "Content-Length: +2\r\n\r\n{}" + info, {400}},
        {"an unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n" + info, {501}},
        {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + info, {501}},
        {"an unknown version", "GET /api/info HTTP/1.9\r\n" + host + cookie + "\r\n", {505}},
        {"no Host", "GET /api/info HTTP/1.1\r\n" + cookie + "\r\n", {400}},
        {"two Host", "GET /api/info HTTP/1.1\r\n" + host + host + cookie + "\r\n", {400}},
        {"two Host, one of them foreign", "GET /api/info HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + cookie + "\r\n", {400}},
        {"two Origin", post + "Origin: http://" + p.client().hostPort() + "\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}", {400}},
        {"two equal Origin", post + "Origin: http://" + p.client().hostPort() + "\r\nOrigin: http://" + p.client().hostPort() +
             "\r\nContent-Length: 2\r\n\r\n{}", {400}},
        {"headers over the limit", "GET /api/info HTTP/1.1\r\n" + host + cookie + "X-Big: " + std::string(80000, 'a') + "\r\n\r\n", {431}},
        {"a broken chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + info, {400}},
        {"pipelined requests in one write", info + info + last, {200, 200, 200}},
        {"an equal repeated length", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}" + last, {200, 200}},
        {"a chunked body, then the next request", post + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"v\"\r\n3\r\n:1}\r\n0\r\n\r\n" + last,
         {200, 200}},
        {"HEAD has headers only", "HEAD /api/info HTTP/1.1\r\n" + host + cookie + "Connection: close\r\n\r\n", {200}},
        {"a refused upload is answered before its body", stranger + "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n",
         {403}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(p.port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.send(c.bytes));
        std::string got;
        EXPECT_TRUE(conn.readUntilClosed(got, 20s)) << "the server must close the connection";
        EXPECT_EQ(statuses(got), c.want) << got.substr(0, 400);
        EXPECT_EQ(countOf(got, "\r\nDate: "), static_cast<int>(c.want.size())) << "every reply is dated";
        if (c.bytes.starts_with("HEAD ")) {
            EXPECT_TRUE(got.ends_with("\r\n\r\n")) << "no body after HEAD: " << got;
        }
    }
    // The chunked body arrived whole.
    EXPECT_EQ(p.get("/api/session").body, "{\"v\":1}");
}

// A client still sending an oversized header gets to finish sending and reads its 431: the
// server drops what still comes instead of closing under it (a reset, which fails the client's
// send before it ever reads the reply). More than the socket buffers hold, within the bound.
TEST(Serving, OversizedHeaderIsAnsweredWhileTheClientStillSends) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    RawConn conn(p.port());
    ASSERT_TRUE(conn.ok());
    const std::string head = "GET /api/info HTTP/1.1\r\nHost: " + p.client().hostPort() + "\r\nX-Big: " +
                             std::string(14 << 20, 'a') + "\r\n\r\n";
    EXPECT_TRUE(conn.send(head)) << "the connection was reset while the client was sending";
    std::string got;
    EXPECT_TRUE(conn.readUntilClosed(got, 60s)) << "the server must close the connection";
    EXPECT_EQ(statuses(got), std::vector<int>{431}) << got.substr(0, 200);
}

TEST(Serving, ExpectContinueIsAnsweredBeforeTheBody) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    RawConn conn(p.port());
    ASSERT_TRUE(conn.ok());
    const std::string doc = R"({"waited":true})";
    ASSERT_TRUE(conn.send("POST /api/session HTTP/1.1\r\nHost: " + p.client().hostPort() + "\r\nCookie: " +
                          p.cookieHeader() + "\r\nX-Trimora-Key: " + p.key() + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(doc.size()) +
                          "\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(conn.readUntil(got, "\r\n\r\n", 20s)) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
    ASSERT_TRUE(conn.send(doc));
    ASSERT_TRUE(conn.readUntil(got, "{\"ok\":true}\n", 20s)) << got;
    EXPECT_EQ(statuses(got), (std::vector<int>{100, 200}));
    EXPECT_EQ(p.get("/api/session").body, doc);
}

// 500 event streams and 500 idle connections at once: a bounded number of threads, and the
// program still answers.
TEST(Serving, ThreadsStayBoundedUnderManyStreamsAndIdleConnections) {
    raiseFileLimit(8192);
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 500; i++) {
        streams.push_back(std::make_unique<EventStream>(p.host(), p.port(), "/api/events",
                                                        p.authHeaders()));
        ASSERT_TRUE(streams.back()->connected()) << "stream " << i;
    }
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < 500; i++) {
        idle.push_back(openIdle(p.port()));
        ASSERT_TRUE(idle.back()) << "idle connection " << i;
    }
    auto r = p.get("/api/info");
    EXPECT_EQ(r.status, 200);
    int threads = threadCount(p.pid());
    EXPECT_LE(threads, 64);
    std::cerr << "threads with 500 streams and 500 idle connections: " << threads << "\n";
    // Every stream is still served: a job event reaches the last one opened.
    ASSERT_EQ(p.post("/api/job/cancel", R"({"id":"x"})").status, 200);
    auto hello = streams.back()->next(20s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, ": hello");
}

TEST(Serving, ConnectionsOverTheCapAre503) {
    raiseFileLimit(8192);
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 2048; i++) {
        held.push_back(openIdle(p.port()));
        ASSERT_TRUE(held.back()) << "connection " << i;
    }
    // Accepting happens in order: once a request on the last held connection is answered,
    // all of them count.
    ASSERT_TRUE(held.back()->send("GET /api/info HTTP/1.1\r\nHost: " + p.client().hostPort() + "\r\nCookie: " +
                                  p.cookieHeader() + "\r\nX-Trimora-Key: " + p.key() + "\r\n\r\n"));
    std::string first;
    ASSERT_TRUE(held.back()->readUntil(first, "\"version\"", 20s)) << first.substr(0, 200);

    RawConn over(p.port());
    ASSERT_TRUE(over.ok());
    std::string got;
    EXPECT_TRUE(over.readUntilClosed(got, 20s));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got.substr(0, 200);

    held.clear();
    // Room again once they are gone.
    bool served = false;
    for (int i = 0; i < 200 && !served; i++) {
        served = p.get("/api/info").status == 200;
        if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
}

// Refused uploads are never read, and bodies in flight share one budget.
TEST(Serving, GuardDecidesBeforeTheBodyAndBodiesShareABudget) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    const std::string hostLine = "Host: " + p.client().hostPort() + "\r\n";
    ASSERT_EQ(p.get("/api/info").status, 200);
    long idle = procStatusKiB(p.pid(), "VmRSS");
    ASSERT_GT(idle, 0);

    const std::string body(20u << 20, 'x');
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < 40; i++) {
        senders.emplace_back([&] {
            RawConn c(p.port());
            if (!c.ok()) return;
            c.send("POST /api/session HTTP/1.1\r\n" + hostLine + "Content-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n");
            c.send(body);  // fails part-way once the server has answered and closed
            std::string got;
            c.readUntilClosed(got, 30s);
            if (got.starts_with("HTTP/1.1 403 ")) refused++;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused, 40);
    long after = procStatusKiB(p.pid(), "VmRSS");
    EXPECT_LT(after - idle, 20 * 1024) << "RSS " << idle / 1024 << " MiB idle, " << after / 1024 << " MiB after";
    std::cerr << "RSS idle " << idle / 1024 << " MiB, after 40 refused 20 MiB uploads " << after / 1024 << " MiB\n";

    // Three admitted 20 MiB bodies in flight hold 60 of the 64 MiB; a fourth does not fit.
    const std::string admitted = "POST /api/session HTTP/1.1\r\n" + hostLine + "Cookie: " + p.cookieHeader() +
                                 "\r\nX-Trimora-Key: " + p.key() + "\r\nContent-Length: " + std::to_string(20u << 20) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < 3; i++) {
        slow.push_back(openIdle(p.port()));
        ASSERT_TRUE(slow.back());
        ASSERT_TRUE(slow.back()->send(admitted + "{"));
    }
    // The fourth is refused whatever order the three arrive in, since they were sent first
    // and each answer below needs its own headers read.
    bool busy = false;
    for (int i = 0; i < 100 && !busy; i++) {
        RawConn fourth(p.port());
        ASSERT_TRUE(fourth.send(admitted));
        std::string got;
        fourth.readUntilClosed(got, 20s);
        busy = got.starts_with("HTTP/1.1 503 ");
        if (!busy) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(busy);
    slow.clear();
    // The budget comes back with the connections.
    bool fits = false;
    for (int i = 0; i < 200 && !fits; i++) {
        fits = p.post("/api/session", R"({"after":true})").status == 200;
        if (!fits) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(fits);
}

// A handler thread the system will not start fails its request, not the program. Without
// tools nothing runs at start-up, so no thread has ended yet and no stack is kept for reuse:
// the first handler thread needs fresh address space, which the lowered limit denies.
TEST(Serving, ThreadCreationFailureIsA503) {
    LaunchOptions o;
    o.args = {"--ffmpeg", "/nonexistent/ffmpeg", "--ffprobe", "/nonexistent/ffprobe"};
    TrimoraProcess p(o);
    ASSERT_TRUE(p.started()) << p.stderrText();
    long vm = procStatusKiB(p.pid(), "VmSize");
    rlimit old{};
    ASSERT_EQ(prlimit(p.pid(), RLIMIT_AS, nullptr, &old), 0);
    rlimit low{static_cast<rlim_t>(vm + 2048) * 1024, old.rlim_max};
    ASSERT_EQ(prlimit(p.pid(), RLIMIT_AS, &low, nullptr), 0);
    auto refused = p.get("/api/info");
    EXPECT_EQ(prlimit(p.pid(), RLIMIT_AS, &old, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_TRUE(p.waitForLog("no thread for GET /api/info", kPatience)) << p.stderrText();

    EXPECT_EQ(p.get("/api/info").status, 200);
    EXPECT_FALSE(p.waitExit(0ms)) << "the program must keep running";
}
