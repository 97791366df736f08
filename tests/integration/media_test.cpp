// GET/HEAD /api/media/{id}: the source's bytes with ranges, conditional requests and types.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/raw_conn.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives the media endpoint over HTTP against one server process that the whole suite shares.
// source() puts a copy of a fixture into a shared temporary folder and has the server probe it;
// the id that comes back is what get() then puts in the address. Replies are compared with the
// fixture's own bytes, read straight from disk. As the process and the folder outlive each test,
// every test uses file names of its own, and one that removes or enlarges its copy does not
// disturb the others.
class Media : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        proc = new TrimoraProcess();
        dir = new TempDir();
    }
    static void TearDownTestSuite() {
        // The server goes first, so it is never left running with paths into a folder whose owner
        // is already destroyed.
        delete proc;
        delete dir;
    }
    static TrimoraProcess* proc;
    static TempDir* dir;

    HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& method = "GET") {
        HttpRequest req;
        req.method = method;
        req.target = target;
        req.headers = std::move(headers);
        return proc->request(req);
    }
    // A copy of the basic fixture under `name`, probed; its id.
    std::string source(const std::string& name) {
        copyFile(fixtures().basic, dir->file(name));
        auto j = probeVia(*proc, dir->file(name));
        // ASSERT macros need a function that returns void, so this only records the failure. The
        // caller then gets an empty id and its own checks fail in turn.
        EXPECT_TRUE(j.contains("id")) << j.dump();
        return j.value("id", "");
    }
};
TrimoraProcess* Media::proc = nullptr;
TempDir* Media::dir = nullptr;

TEST_F(Media, WholeFileRangesAndHead) {
    ASSERT_TRUE(proc->started());
    std::string id = source("clip.mp4");
    std::string bytes = readFile(fixtures().basic);
    const auto size = bytes.size();
    // The slices below need this: with fewer than 1000 bytes, size - 1000 would wrap around as an
    // unsigned number.
    ASSERT_GT(size, 2048u);

    auto whole = get("/api/media/" + id);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.header("content-length"), std::to_string(size));
    EXPECT_EQ(whole.header("content-type"), "video/mp4");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_FALSE(whole.header("last-modified").empty());

    struct Case {
        std::string range;
        size_t start, length;
    };
    // An end past the file is cut back to the last byte, and a suffix longer than the file means
    // all of it, still as a 206. For a file of 5000 bytes, "bytes=-100" gives start 4900 and
    // length 100.
    const std::vector<Case> cases = {
        {"bytes=0-1023", 0, 1024},
        {"bytes=100-", 100, size - 100},
        {"bytes=-100", size - 100, 100},
        {"bytes=1000-999999999", 1000, size - 1000},
        {"bytes=-999999999", 0, size},
        {"bytes=5-5", 5, 1},
    };
    for (auto& c : cases) {
        auto r = get("/api/media/" + id, {{"Range", c.range}});
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.body, bytes.substr(c.start, c.length)) << c.range;
        EXPECT_EQ(r.header("content-length"), std::to_string(c.length)) << c.range;
        // Both positions in Content-Range are inclusive, hence the minus one: "bytes=5-5" has
        // start 5 and length 1, so it reads 5-5.
        EXPECT_EQ(r.header("content-range"),
                  "bytes " + std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1) + "/" +
                      std::to_string(size))
            << c.range;
    }

    for (std::string bad : std::vector<std::string>{"bytes=" + std::to_string(size) + "-", "bytes=99999999-", "bytes=-0"}) {
        auto r = get("/api/media/" + id, {{"Range", bad}});
        EXPECT_EQ(r.status, 416) << bad;
        EXPECT_EQ(r.header("content-range"), "bytes */" + std::to_string(size)) << bad;
    }
    // A reversed range, a start that is not a number, and a list with a bare dash. In the last one
    // the good first part does not save the request.
    for (std::string malformed : {"bytes=9-3", "bytes=x-1", "bytes=0-1,-"}) {
        EXPECT_EQ(get("/api/media/" + id, {{"Range", malformed}}).status, 416) << malformed;
    }
    // A unit we do not know, or a number past any offset: the header is ignored, the whole file sent.
    for (std::string ignored : {"items=0-1", "pages=1", "Bytes=0-99999999999999999999", "bytes=99999999999999999999-",
                                "bytes=-99999999999999999999", "bytes=0-1,5-184467440737095516160"}) {
        // The last string begins with a valid 0-1, yet the overflowing number in its second part
        // drops the whole header instead of leaving one usable range.
        auto r = get("/api/media/" + id, {{"Range", ignored}});
        EXPECT_EQ(r.status, 200) << ignored;
        EXPECT_EQ(r.body.size(), static_cast<size_t>(size)) << ignored;
        EXPECT_EQ(r.header("content-range"), "") << ignored;
    }

    // HEAD reports the length a GET would send while the body stays empty, so the two are checked
    // apart.
    auto head = get("/api/media/" + id, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(size));
    EXPECT_EQ(head.header("content-type"), "video/mp4");

    auto headRange = get("/api/media/" + id, {{"Range", "bytes=0-9"}}, "HEAD");
    EXPECT_EQ(headRange.status, 206);
    EXPECT_EQ(headRange.body, "");
    EXPECT_EQ(headRange.header("content-length"), "10");
}

TEST_F(Media, SeveralRangesMakeAMultipartBody) {
    std::string id = source("multi.mp4");
    std::string bytes = readFile(fixtures().basic);
    auto r = get("/api/media/" + id, {{"Range", "bytes=0-9,20-29"}});
    ASSERT_EQ(r.status, 206);
    std::string type = r.header("content-type");
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test.
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    // The length covers the delimiters and part headers too, not just the twenty bytes of data.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    std::string total = fmt::format("/{}", bytes.size());
    // The comparison is byte for byte. The first delimiter opens the body with no line break
    // before it, each later one is preceded by CRLF, and the closing one carries two more dashes.
    std::string want = "--" + boundary + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9" + total +
                       "\r\n\r\n" + bytes.substr(0, 10) + "\r\n--" + boundary +
                       "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 20-29" + total + "\r\n\r\n" +
                       bytes.substr(20, 10) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.body, want);
}

TEST_F(Media, ConditionalRequests) {
    std::string id = source("cond.mp4");
    auto first = get("/api/media/" + id);
    std::string lm = first.header("last-modified");
    ASSERT_FALSE(lm.empty());

    // Sending back the server's own date must count as unchanged, so an equal time gives 304 and
    // not a new copy.
    auto same = get("/api/media/" + id, {{"If-Modified-Since", lm}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("last-modified"), lm);

    auto older = get("/api/media/" + id, {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(older.body.size(), fs::file_size(fixtures().basic));

    // A range for another version of the file is answered with the whole file.
    auto stale = get("/api/media/" + id, {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(stale.status, 200);
    // The same range with the current date is honoured, which shows that the 200 above came from
    // the date and not from the range.
    auto fresh = get("/api/media/" + id, {{"Range", "bytes=0-9"}, {"If-Range", lm}});
    EXPECT_EQ(fresh.status, 206);
}

TEST_F(Media, ContentTypesByName) {
    struct Case {
        std::string name, type;
    };
    // Every file holds the same bytes, so only the name can decide the type. Upper and lower case
    // extensions are treated alike, and an extension without a mapping, or none, gives
    // application/octet-stream.
    const std::vector<Case> cases = {
        {"a.MKV", "video/webm"},        {"b.webm", "video/webm"}, {"c.mov", "video/mp4"},
        {"d.M4V", "video/mp4"},         {"e.3gp", "video/mp4"},   {"f.ogv", "video/ogg"},
        {"g.avi", "application/octet-stream"}, {"noext", "application/octet-stream"},
    };
    for (auto& c : cases) {
        std::string id = source(c.name);
        auto r = get("/api/media/" + id, {{"Range", "bytes=0-3"}});
        EXPECT_EQ(r.status, 206) << c.name;
        EXPECT_EQ(r.header("content-type"), c.type) << c.name;
    }
}

TEST_F(Media, FailuresArePlainText404) {
    std::string id = source("gone.mp4");
    // The first target is an id that no probe here has returned; the second is a known source that
    // lacks only its proxy. Both must look the same to the client.
    std::vector<std::string> targets = {
        "/api/media/000000000000",
        "/api/media/" + id + "?proxy=1",  // no proxy made yet
    };
    for (auto& t : targets) {
        auto r = get(t);
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_EQ(r.body, "404 page not found\n") << t;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << t;
    }
    // Any other value of "proxy" serves the source.
    EXPECT_EQ(get("/api/media/" + id + "?proxy=true").status, 200);
    EXPECT_EQ(get("/api/media/" + id + "?proxy=0").status, 200);

    // The id stays known after the probe and was served just above, so this 404 comes from the
    // file being gone when it is asked for.
    fs::remove(dir->file("gone.mp4"));
    auto r = get("/api/media/" + id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
}

// Media replies are served as the client reads, holding no handler thread: forty players that
// never read a large source leave the server answering everyone else, and a reader still gets
// every byte.
TEST_F(Media, PlayersThatNeverReadHoldNoWorker) {
    copyFile(fixtures().basic, dir->file("large.mp4"));
    {
        // Zeros are appended after the complete clip, 24 times 1 MiB, and the result must still
        // probe as media to get an id.
        std::ofstream grow(dir->file("large.mp4"), std::ios::binary | std::ios::app);
        const std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 24; i++) grow << zeros;  // far past what the socket buffers take
    }
    auto j = probeVia(*proc, dir->file("large.mp4"));
    ASSERT_TRUE(j.contains("id")) << j.dump();
    const std::string id = j["id"];
    // The request is written by hand because get() returns only with the complete body, which is
    // just what these players must not read.
    std::string ask = "GET /api/media/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proc->port()) + "\r\n";
    for (auto& [k, v] : proc->authHeaders()) ask += k + ": " + v + "\r\n";
    ask += "\r\n";

    // Keeping the connections here holds all forty open and stalled until the test ends, while the
    // requests below run.
    std::vector<std::unique_ptr<RawConn>> players;
    for (int i = 0; i < 40; i++) {
        players.push_back(std::make_unique<RawConn>(proc->port()));
        ASSERT_TRUE(players.back()->send(ask));
    }
    // Each has its headers (the reply began) before anyone else asks.
    for (auto& p : players) {
        std::string got;
        ASSERT_TRUE(p->readUntil(got, "\r\n\r\n", 30s)) << got.substr(0, 200);
    }
    // If each stalled reply held a handler thread, these two requests would have to wait for one
    // to come free.
    EXPECT_EQ(get("/api/info").status, 200);
    auto whole = get("/api/media/" + id);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), fs::file_size(dir->file("large.mp4")));
}

}  // namespace
