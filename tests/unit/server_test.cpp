// The server in-process with handlers that misbehave on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/http.hpp"
#include "http/listen_address.hpp"
#include "http/worker_pool.hpp"
#include "support/raw_conn.hpp"

using namespace std::chrono_literals;
using testing_support::RawConn;

namespace {

// Runs a server on its own thread for the length of a test. The thread captures this, so the
// object must stay where it was built.
struct Running {
    http::Server server;
    int port = 0;
    std::thread t;
    explicit Running(http::Handler h, http::ServerOptions o = {}) : server(std::move(h), std::move(o)) {
        // Port 0 lets the system pick a free port. Listening happens before the thread starts, so
        // the port is known and clients can connect once the constructor returns. If it fails,
        // port stays 0, which the tests check first.
        auto a = server.listen("127.0.0.1:0");
        if (a) port = a->port;
        t = std::thread([this] { (void)server.serve(); });
    }
    ~Running() {
        // Closing comes first because it makes serve() return; joining first would wait forever.
        server.close();
        t.join();
    }
    std::string exchange(const std::string& path) {
        RawConn c(port);
        // Connection: close makes the server end the connection after its reply, so the end of the
        // stream marks the end of the reply.
        c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string got;
        c.readUntilClosed(got, 10s);
        return got;
    }
};

}  // namespace

TEST(Server, FailedHandlersAndStatusTexts) {
    Running r([](http::ResponseWriter& w, http::Request& req) {
        if (req.path == "/late") {
            w.write("part");
            // The flush sends the status line, headers and first chunk, so the exception comes too
            // late to change the status.
            w.flush();
            throw std::runtime_error("broke mid-reply");
        }
        if (req.path == "/early") {
            // Nothing has been sent yet at this throw, so the server can still answer 500, and it
            // has to drop the header set here.
            w.header().emplace("X-Half", "1");
            throw std::runtime_error("broke before replying");
        }
        w.writeHeader(412);
    });
    ASSERT_GT(r.port, 0);

    // After the headers went out the reply is cut off, never completed with the last chunk.
    auto late = r.exchange("/late");
    EXPECT_TRUE(late.starts_with("HTTP/1.1 200 OK\r\n")) << late;
    EXPECT_NE(late.find("4\r\npart\r\n"), std::string::npos) << late;
    EXPECT_EQ(late.find("0\r\n\r\n"), std::string::npos) << late;

    auto early = r.exchange("/early");
    EXPECT_TRUE(early.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << early;
    EXPECT_EQ(early.find("X-Half"), std::string::npos) << early;

    RawConn c(r.port);
    c.send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    c.readUntilClosed(got, 10s);
    // The handler gave just the number; the text after it comes from the server.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 412 Precondition Failed\r\n")) << got;
}

// A handler sending to a client that never reads gives up at the send limit, so the worker is
// free again and the connection is closed.
TEST(Server, SendLimitFreesTheWorkerOfAClientThatNeverReads) {
    // Atomic because the handler runs on a server thread. They are declared before Running, so
    // they outlive that thread.
    std::atomic<int> failedSends{0}, handled{0};
    http::ServerOptions o;
    o.sendTimeout = 300ms;
    o.maxWorkers = 1;
    Running r(
        [&](http::ResponseWriter& w, http::Request& req) {
            handled++;
            if (req.path != "/big") return (void)w.write("small");
            // 64 pieces of 1 MiB have to exceed what the socket buffers hold. Otherwise no send
            // would block and the limit would never be reached.
            const std::string piece(1 << 20, 'x');
            for (int i = 0; i < 64; i++)
                if (!w.write(piece) || !w.flush()) {
                    failedSends++;
                    return;
                }
        },
        o);
    ASSERT_GT(r.port, 0);
    RawConn stuck(r.port);
    stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // The only worker was stuck on /big; this one is answered once the limit freed it.
    auto small = r.exchange("/small");
    EXPECT_TRUE(small.starts_with("HTTP/1.1 200 OK\r\n")) << small.substr(0, 200);
    // With one worker, the small reply can come only after the /big handler has returned, so the
    // count is final here.
    EXPECT_EQ(failedSends, 1);
    std::string got;
    // Reading starts only now. It drains what was buffered and then has to meet the end of the
    // connection.
    EXPECT_TRUE(stuck.readUntilClosed(got, 10s)) << "the stuck connection stays open";
}

TEST(ConcurrencyWorkerPool, NeverMoreThreadsThanItsCapAndEveryTaskRuns) {
    std::atomic<int> done{0}, running{0}, most{0};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    {
        http::WorkerPool pool(4);
        for (int i = 0; i < 40; i++) {
            // submit must return without waiting for a free thread: the tasks block until release
            // is set, which happens after this loop.
            ASSERT_TRUE(pool.submit([&] {
                int now = ++running;
                // Raises the maximum without a lock. When another thread got in between, the
                // failed exchange loads the current value into m and the comparison runs again.
                for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                }
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return release; });
                running--;
                done++;
            }));
        }
        EXPECT_LE(pool.threadCount(), 4u);
        {
            // Changing the flag under the mutex keeps a task from missing the wake-up between
            // testing the flag and going to sleep.
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
    }  // the pool runs what is queued before it goes
    EXPECT_EQ(done, 40);
    EXPECT_LE(most, 4);
}

// An empty host or port is accepted, but the colon is required and a port must be a number up to
// 65535, not a service name. Brackets around an IPv6 host are removed.
TEST(ListenAddress, HostAndPortOrTheRefusal) {
    struct Case {
        const char* addr;
        const char* host;  // nullptr: refused with `error`
        const char* port;
        const char* error;
    } cases[] = {
        {"127.0.0.1:0", "127.0.0.1", "0", ""},
        {"[::1]:8080", "::1", "8080", ""},
        {":8080", "", "8080", ""},
        {"localhost:", "localhost", "", ""},
        {":", "", "", ""},
        {"localhost", nullptr, nullptr, "listen tcp localhost: missing port in address"},
        {":65536", nullptr, nullptr, "listen tcp :65536: invalid port"},
        {":-1", nullptr, nullptr, "listen tcp :-1: invalid port"},
        {"[]:http", nullptr, nullptr, "listen tcp []:http: invalid port"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto a = http::parseListenAddress(c.addr);
        // A null host marks a refusal, while "" is a valid empty host, so the pointer is tested
        // and not the text.
        if (!c.host) {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
}
